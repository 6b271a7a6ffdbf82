// The TypeScript declarations against the implementation's shape, with
// `tsc --strict`, from an ES module and from a CommonJS module that use the
// package by its name, as an application does. TypeScript and Node.js's
// declarations come from the npm registry into OSTREL_NODE_TOOLS (a folder
// of the build), once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const tools = process.env.OSTREL_NODE_TOOLS ?? join(here, '..', 'node_modules', '.ostrel-tools');
const tsc = join(tools, 'node_modules', 'typescript', 'bin', 'tsc');
const nodeTypes = join(tools, 'node_modules', '@types', 'node');

test('the declarations fit the package, from ESM and from CommonJS, with tsc --strict', (t) => {
  if (!existsSync(tsc) || !existsSync(nodeTypes)) {
    mkdirSync(tools, { recursive: true });
    execFileSync('npm', ['install', '--prefix', tools, '--no-save', '--no-audit', '--no-fund',
                         'typescript@5', '@types/node@20'], { stdio: 'inherit' });
  }
  const project = mkdtempSync(join(tmpdir(), 'ostrel-types-'));
  mkdirSync(join(project, 'node_modules', '@types'), { recursive: true });
  symlinkSync(join(here, '..'), join(project, 'node_modules', 'ostrel-helpers'));
  symlinkSync(nodeTypes, join(project, 'node_modules', '@types', 'node'));
  writeFileSync(join(project, 'package.json'), '{"type":"module"}');
  const use = `
    const displays: Display[] = [{ id: 21441780983909198, bounds: { x: 0, y: 0, width: 1920, height: 1080 },
                                  scaleFactor: 1, nativeOrigin: { x: 0, y: 0 } }];
    async function main(): Promise<number> {
      const created = await createKey({ timeoutMs: 1000 });
      if (created === null) return 0;
      const key: string = created.key;
      const signed: { publicKey: Uint8Array; signature: Uint8Array } =
        await sign(key, new Uint8Array([104, 105]), { deviceKey: '/x' });
      const one: [number, number] | null = await displaySize(78, { server: 'x11', env: {} });
      const all: Array<[number, number] | null> = await displaySizes(displays, { displayList: '/y' });
      const paths: string = installed.displayList;
      const enrolled = await enroll();
      if (enrolled === null) return 0;
      const certificate: Uint8Array | null = enrolled.endorsementCertificate;
      const chain: Uint8Array[] = enrolled.endorsementChain;
      const claimed: string = enrolled.manufacturer;
      const completed = await completeEnrollment(enrolled, {
        fetch: (url: string, init: { signal: AbortSignal }) => fetch(url, init), roots: tpmMakers });
      const madeBy: string = completed.manufacturer;
      const started = startEnrollment(completed, { roots: [...tpmMakers, '-----BEGIN CERTIFICATE-----'],
        intermediates: [new Uint8Array([0x30]), tpmMakers[0], ...tpmMakerIntermediates], makerIntermediates: false,
        at: new Date(),
        acceptWithoutCertificate: (ek: Uint8Array) => ek.length > 0 });
      // What goes to the client is the challenge alone.
      const credential: Uint8Array = await activate(enrolled.attestationKey, started.challenge);
      const ok: boolean = finishEnrollment(started.expected, credential);
      const maker: string = started.tpm === null ? '' : started.tpm.manufacturer + started.tpm.model + started.tpm.version;
      const subject: string = tpmMakers[0].subject;
      // @ts-expect-error: the list is read-only
      tpmMakers.push(tpmMakers[0]);
      const jwk: { kty: 'EC'; crv: 'P-256'; x: string; y: string } = publicKeyJwk(created.publicKey);
      const valid: boolean = verifySignature(created.publicKey, new Uint8Array([104, 105]), signed.signature);
      const jws: string = await signJws(created, { typ: 'JWT', kid: jwk.x }, { sub: 'device', valid });
      const ofBytes: string = await signJws(key, {}, new Uint8Array([1]), { timeoutMs: 1000 });
      const proof: string = await dpopProof(created, { htm: 'POST', htu: 'https://a.example/token',
        nonce: 'n', accessToken: jws + ofBytes }, { deviceKey: '/x' });
      // @ts-expect-error: the proof carries the point, which the key alone has not
      await dpopProof(key, { htm: 'GET', htu: proof });
      // @ts-expect-error: alg is the function's
      await signJws(created, { alg: 'RS256' }, {});
      const certified = await certify(key, enrolled.attestationKey, new Uint8Array([1]));
      const point: Uint8Array = verifyCertification(certified,
        { attestationPublic: enrolled.attestationPublic, challenge: new Uint8Array([1]) });
      try { finishEnrollment(point, point); } catch (e: unknown) {
        if (e instanceof AttestationFailed) return e.reason.length;
      }
      return signed.signature.length + (one ? one[0] : 0) + all.length + paths.length +
        (certificate ? 1 : 0) + (ok ? 1 : 0) + chain.length + maker.length + subject.length + claimed.length +
        madeBy.length;
    }
    main().catch((e: unknown) => { if (e instanceof HelperFailed) throw e; });
    // @ts-expect-error: the server is one of two
    displaySize(1, { server: 'mir' });
  `;
  writeFileSync(join(project, 'esm.mts'),
    `import { createKey, sign, enroll, activate, certify, displaySize, displaySizes, HelperFailed, installed, publicKeyJwk, verifySignature, signJws, dpopProof, type Display } from 'ostrel-helpers';\n` +
    `import { startEnrollment, finishEnrollment, verifyCertification, AttestationFailed, tpmMakers, tpmMakerIntermediates, completeEnrollment } from 'ostrel-helpers/attestation';\n${use}`);
  writeFileSync(join(project, 'cjs.cts'),
    `import helpers = require('ostrel-helpers');\nconst { createKey, sign, enroll, activate, certify, displaySize, displaySizes, HelperFailed, installed, publicKeyJwk, verifySignature, signJws, dpopProof } = helpers;\ntype Display = helpers.Display;\n` +
    `import attestation = require('ostrel-helpers/attestation');\nconst { startEnrollment, finishEnrollment, verifyCertification, AttestationFailed, tpmMakers, tpmMakerIntermediates, completeEnrollment } = attestation;\n${use}`);
  const out = execFileSync(process.execPath, [tsc, '--strict', '--noEmit', '--module', 'nodenext',
    '--moduleResolution', 'nodenext', '--target', 'es2022', 'esm.mts', 'cjs.cts'],
    { cwd: project, encoding: 'utf8' });
  assert.equal(out, '');
  t.diagnostic(`checked with ${execFileSync(process.execPath, [tsc, '--version'], { encoding: 'utf8' }).trim()}`);
});

test('npm pack makes a tarball of the package\'s own files', () => {
  const [packed] = JSON.parse(execFileSync('npm', ['pack', '--dry-run', '--json'],
    { cwd: join(here, '..'), encoding: 'utf8' }));
  assert.equal(packed.name, 'ostrel-helpers');
  // The makers' certificates are files of the package.
  const makers = readdirSync(join(here, '..', 'tpm-makers'), { recursive: true })
    .filter((name) => !['roots', 'intermediates'].includes(name)).map((name) => `tpm-makers/${name}`);
  assert.ok(makers.length > 40);
  assert.ok(makers.includes('tpm-makers/sources.json'));
  assert.deepEqual(packed.files.map((f) => f.path).sort(),
                   ['attestation.cjs', 'attestation.d.ts', 'attestation.mjs', 'certificates.cjs', 'completion.cjs', 'deadline.cjs',
                    'failure.cjs', 'index.cjs', 'index.d.ts', 'index.mjs', 'jose.cjs', 'makers.cjs', 'matching.cjs', 'package.json',
                    'roca.cjs', 'tpm_public.cjs', ...makers].sort());
});
