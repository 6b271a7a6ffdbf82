// The runner against stubbed helpers: how much of a helper's output it
// keeps, which limits it takes, which arguments it sends on, and how it
// reads enroll's answer. Nothing here needs a TPM or a display server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as host from '../index.mjs';

const work = mkdtempSync(join(tmpdir(), 'ostrel-runner-'));
let scripts = 0;
function script(body) {
  const path = join(work, `stub-${++scripts}`);
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
  return path;
}
const point = Buffer.concat([Buffer.from([4]), Buffer.alloc(64, 7)]).toString('base64');
const created = `{"secure":true,"key":"a2V5","publicKey":"${point}"}`;
// A helper that answers `created` padded with spaces (which JSON allows)
// to `size` bytes, then waits to be killed.
const answering = (size) =>
  script(`printf '%s' '${created}'\nhead -c ${size - created.length} /dev/zero | tr '\\0' ' '\nexec sleep 30`);

test('an answer over 64 KiB kills the helper and fails at once', async () => {
  const cap = 64 * 1024;
  const whole = script(`printf '%s' '${created}'\nhead -c ${cap - created.length} /dev/zero | tr '\\0' ' '`);
  assert.deepEqual((await host.createKey({ deviceKey: whole })).key, 'a2V5');
  const pid = join(work, 'pid');
  for (const [what, helper] of [
    ['one byte over, then silence', answering(cap + 1)],
    ['output without end', script(`echo $$ >${pid}\nexec cat /dev/zero`)],
  ]) {
    // Past the cap, not at the limit: the reason tells which.
    await assert.rejects(host.createKey({ deviceKey: helper, timeoutMs: 5000 }), (e) => {
      assert.ok(e instanceof host.HelperFailed, `${what}: ${e}`);
      assert.match(e.message, /more than 65536 bytes/, what);
      return true;
    });
  }
  // The endless one was killed, not left writing to a pipe that nobody reads.
  const stub = readFileSync(pid, 'latin1').trim();
  for (let i = 0; i < 100 && existsSync(`/proc/${stub}`); ++i) await new Promise((r) => setTimeout(r, 50));
  assert.ok(!existsSync(`/proc/${stub}`), 'the helper is gone');
});

test('a limit that is not a number from 1 to 2^31-1 is a RangeError, and nothing starts', async () => {
  const started = join(work, 'started');
  const helper = script(`touch ${started}\nprintf '%s' '${created}'`);
  for (const timeoutMs of [Infinity, -Infinity, NaN, -1, 0, 0.5, 2 ** 31, 2 ** 32, '1000', null, 10n, {}]) {
    for (const call of [() => host.createKey({ deviceKey: helper, timeoutMs }),
                        () => host.displaySize(1, { displaySize: helper, env: {}, timeoutMs })]) {
      await assert.rejects(call(), RangeError, String(timeoutMs));
    }
  }
  assert.ok(!existsSync(started));
  for (const timeoutMs of [1000, 2 ** 31 - 1, 1500.5, undefined])
    assert.equal((await host.createKey({ deviceKey: helper, timeoutMs })).key, 'a2V5', String(timeoutMs));
  rmSync(started);
});

test('key arguments that are not Base64 are a TypeError, and nothing starts', async () => {
  const started = join(work, 'started-args');
  const helper = script(`touch ${started}\nexit 1`);
  const options = { deviceKey: helper };
  const blob = { credentialBlob: Buffer.from('b'), encryptedSecret: Buffer.from('s') };
  for (const bad of ['not a key', 'a2V5=', '', 'a2V5\n', undefined, null, 42, { key: 'a2V5' }]) {
    for (const [name, call] of [
      ['sign', () => host.sign(bad, Buffer.from('x'), options)],
      ['activate', () => host.activate(bad, blob, options)],
      ['certify key', () => host.certify(bad, 'a2V5', Buffer.from('c'), options)],
      ['certify attestationKey', () => host.certify('a2V5', bad, Buffer.from('c'), options)],
    ]) {
      await assert.rejects(call(), TypeError, `${name}: ${JSON.stringify(bad)}`);
    }
  }
  assert.ok(!existsSync(started));
  // A well-formed key goes to the helper, whose refusal is a HelperFailed.
  await assert.rejects(host.sign('a2V5', Buffer.from('x'), options), host.HelperFailed);
  assert.ok(existsSync(started));
});

test('createKey takes only a Base64 key from its helper', async () => {
  for (const key of ['not a key', 'a2V5=', '']) {
    const helper = script(`printf '%s' '{"secure":true,"key":"${key}","publicKey":"${point}"}'`);
    await assert.rejects(host.createKey({ deviceKey: helper }), host.HelperFailed, key);
  }
});

test('enroll passes the TPM\'s own chain on, and takes only Base64 in it', async () => {
  const answer = (more) => script(`printf '%s' '${JSON.stringify({ secure: true, attestationKey: 'YWs=',
    attestationPublic: 'AAE=', endorsementKey: 'AAI=', endorsementCertificate: 'MAA=', manufacturer: 'IBM',
    ...more })}'`);
  const whole = await host.enroll({ deviceKey: answer({ endorsementChain: ['MAE=', 'MAI='] }) });
  assert.deepEqual(whole.endorsementChain, [Buffer.from('3001', 'hex'), Buffer.from('3002', 'hex')]);
  assert.deepEqual(whole.endorsementCertificate, Buffer.from('3000', 'hex'));
  assert.deepEqual((await host.enroll({ deviceKey: answer({}) })).endorsementChain, []);
  for (const chain of [[], 'MAE=', ['MAE', 'MAI='], [''], [1], null, {}]) {
    await assert.rejects(host.enroll({ deviceKey: answer({ endorsementChain: chain }) }), host.HelperFailed,
      JSON.stringify(chain));
  }
});

test('enroll answers the TPM\'s maker as the helper names it, and needs one', async () => {
  const answer = (more) => script(`printf '%s' '${JSON.stringify({ secure: true, attestationKey: 'YWs=',
    attestationPublic: 'AAE=', endorsementKey: 'AAI=', ...more })}'`);
  for (const manufacturer of ['IBM', 'INTC', 'id:00001014'])
    assert.equal((await host.enroll({ deviceKey: answer({ manufacturer }) })).manufacturer, manufacturer);
  for (const more of [{}, { manufacturer: '' }, { manufacturer: 1229081856 }, { manufacturer: null },
    { manufacturer: ['IBM'] }]) {
    await assert.rejects(host.enroll({ deviceKey: answer(more) }), host.HelperFailed, JSON.stringify(more));
  }
});
