// The README's snippets of the Node.js package, taken out of README.md as
// they stand: the server's module runs, in a folder outside the tree beside
// the package, with the host's side played on the helper and the tests'
// software TPM; the host's module is an ES module whose imports the package
// and the server's module have.
//
//   node --test   with OSTREL_DEVICE_KEY (the helper wired to the tests'
//   software TPM) and OSTREL_EK_CA (the folder of its EK certificates' CA)
//   set
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as host from '../index.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const tpm = { deviceKey: process.env.OSTREL_DEVICE_KEY };
const ca = process.env.OSTREL_EK_CA;

// The JavaScript blocks of the README's section on the package: the host's, then the server's.
const readme = readFileSync(join(here, '..', '..', 'README.md'), 'utf8');
const section = readme.slice(readme.indexOf('## The Node.js package\n'), readme.indexOf('## The check command\n'));
const [hostSnippet, serverSnippet, ...more] = [...section.matchAll(/```js\n(.*?)```/gs)].map((m) => m[1]);

// A folder of the application's own, with the package as a dependency.
const app = mkdtempSync(join(tmpdir(), 'ostrel-readme-'));
mkdirSync(join(app, 'node_modules'));
symlinkSync(join(here, '..'), join(app, 'node_modules', 'ostrel-helpers'));
writeFileSync(join(app, 'package.json'), '{"type":"module"}');
writeFileSync(join(app, 'server.mjs'), serverSnippet);
writeFileSync(join(app, 'host.mjs'), hostSnippet);

test('the README has the host\'s snippet and the server\'s, and no other', () => {
  assert.equal(more.length, 0);
  assert.match(hostSnippet, /from 'ostrel-helpers'/);
  assert.match(serverSnippet, /from 'ostrel-helpers\/attestation'/);
});

test('the server\'s snippet attests a key of the software TPM, and the makers\' roots refuse it', async () => {
  const server = await import(pathToFileURL(join(app, 'server.mjs')));
  const roots = ['root.pem', 'issuercert.pem'].map((name) => readFileSync(join(ca, name)));
  // The host's side, as the host's snippet has it, on the software TPM.
  const created = await host.createKey(tpm);
  const enrollment = await host.enroll(tpm);
  const credential = await host.activate(enrollment.attestationKey,
    server.enrollmentChallenge(enrollment, roots), tpm);
  const challenge = server.certificationChallenge(credential);
  assert.equal(challenge.length, 32);
  const point = server.certifiedKey(await host.certify(created.key, enrollment.attestationKey, challenge, tpm));
  assert.deepEqual(Buffer.from(point), Buffer.from(created.publicKey));
  // A credential that is not the secret is no enrollment.
  server.enrollmentChallenge(enrollment, roots);
  assert.equal(server.certificationChallenge(Buffer.alloc(32)), null);
  // With its default, the makers' roots, the software TPM's certificate is refused.
  const { AttestationFailed } = await import('../attestation.mjs');
  assert.throws(() => server.enrollmentChallenge(enrollment), AttestationFailed);
});

test('the host\'s snippet is an ES module whose every import is there', async () => {
  execFileSync(process.execPath, ['--check', join(app, 'host.mjs')]);
  const modules = { 'ostrel-helpers': host, './server.mjs': await import(pathToFileURL(join(app, 'server.mjs'))) };
  const imports = [...hostSnippet.matchAll(/^import \{ ([^}]*) \} from '([^']*)';/gm)];
  assert.deepEqual(imports.map((m) => m[2]), ['electron', 'ostrel-helpers', './server.mjs']);
  for (const [, names, from] of imports.filter((m) => m[2] !== 'electron')) {
    for (const name of names.split(',').map((n) => n.trim()))
      assert.equal(typeof modules[from][name], 'function', `${name} from ${from}`);
  }
});
