// The device key in JOSE's forms (publicKeyJwk, verifySignature, signJws,
// dpopProof) and sign's message limit, each checked by a verifier that
// shares no code with the package: Debian's PyJWT and python3-cryptography
// (jose_verifier.py). The key is the helper's on the tests' software TPM,
// and a software stand-in (fake_device_key.mjs) where the signature's
// shape must be chosen.
//
//   node --test   with OSTREL_DEVICE_KEY (the helper wired to the tests'
//   software TPM) set; OSTREL_PYTHON, Debian's python3 (default
//   /usr/bin/python3)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createECDH, createHash, randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as host from '../index.mjs';
import jose from '../jose.cjs';

const here = dirname(fileURLToPath(import.meta.url));
const tpm = { deviceKey: process.env.OSTREL_DEVICE_KEY };
const python = process.env.OSTREL_PYTHON ?? '/usr/bin/python3';
const work = mkdtempSync(join(tmpdir(), 'ostrel-jose-'));

// The outcomes of jose_verifier.py's checks, in order.
function verified(checks) {
  return JSON.parse(execFileSync(python, [join(here, 'jose_verifier.py')],
    { input: JSON.stringify(checks), encoding: 'utf8' }));
}
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64url = (text) => Buffer.from(text, 'base64url');

// The stand-in helper, signing in `shape`.
function fake(shape) {
  const path = join(work, `fake-${shape}`);
  writeFileSync(path, `#!/bin/sh\nexec '${process.execPath}' '${join(here, 'fake_device_key.mjs')}' ${shape}\n`);
  chmodSync(path, 0o755);
  return { deviceKey: path };
}
// A helper that only notes that it was started.
const started = join(work, 'started');
const noting = join(work, 'noting');
writeFileSync(noting, `#!/bin/sh\ntouch '${started}'\nexit 1\n`);
chmodSync(noting, 0o755);

// A P-256 point whose X (or Y) begins with a zero byte, and one that does not.
function points() {
  const found = {};
  while (!found.zeroX || !found.zeroY || !found.plain) {
    const point = createECDH('prime256v1');
    point.generateKeys();
    const bytes = point.getPublicKey();
    if (bytes[1] === 0) found.zeroX ??= bytes;
    else if (bytes[33] === 0) found.zeroY ??= bytes;
    else found.plain ??= bytes;
  }
  return Object.entries(found);
}

test('publicKeyJwk: the JWK of the point, as an independent encoder makes it', () => {
  const cases = points();
  const outcomes = verified(cases.map(([, point]) => ({ kind: 'jwk', point: b64(point) })));
  cases.forEach(([what, point], i) => {
    const jwk = host.publicKeyJwk(point);
    assert.deepEqual(jwk, outcomes[i].jwk, what);
    assert.deepEqual(Object.keys(jwk).sort(), ['crv', 'kty', 'x', 'y'], what);
    // base64url without padding, each coordinate 32 bytes, a leading zero kept.
    for (const c of [jwk.x, jwk.y]) {
      assert.match(c, /^[A-Za-z0-9_-]{43}$/, what);
      assert.equal(unb64url(c).length, 32, what);
    }
  });
});

test('publicKeyJwk and verifySignature refuse what is not a P-256 point', () => {
  const point = points()[0][1];
  const offCurve = Buffer.from(point);
  offCurve[64] ^= 1;
  for (const [what, bad] of [
    ['an X9.62 compressed point', Buffer.concat([Buffer.from([2]), point.subarray(1, 33)])],
    ['a point of 64 bytes', point.subarray(1)],
    ['a point with another first byte', Buffer.concat([Buffer.from([6]), point.subarray(1)])],
    ['a point off the curve', offCurve],
    ['Base64 text', b64(point)],
    ['an array', [...point]],
    ['nothing', undefined],
  ]) {
    assert.throws(() => host.publicKeyJwk(bad), TypeError, what);
    assert.throws(() => host.verifySignature(bad, Buffer.from('m'), Buffer.alloc(70)), TypeError, what);
  }
});

test('verifySignature: DER signatures of an independent signer, of each shape, and what is not theirs', () => {
  const message = Buffer.from('a message to sign');
  const shapes = ['r-zero', 'r-short', 's-zero', 's-short'];
  const signed = verified(shapes.map((shape) => ({ kind: 'sign', message: b64(message), shape })));
  signed.forEach(({ point, signature }, i) => {
    const p = Buffer.from(point, 'base64');
    const der = Buffer.from(signature, 'base64');
    assert.equal(host.verifySignature(p, message, der), true, shapes[i]);
    assert.equal(host.verifySignature(p, Buffer.from('another message'), der), false, shapes[i]);
    const other = Buffer.from(signed[(i + 1) % signed.length].point, 'base64');
    assert.equal(host.verifySignature(other, message, der), false, shapes[i]);
    // r || s is JOSE's form, not the helper's: refused, as any bytes that are not DER.
    assert.equal(host.verifySignature(p, message, jose.rawSignature(der)), false, shapes[i]);
    assert.equal(host.verifySignature(p, message, Buffer.alloc(0)), false, shapes[i]);
  });
  const p = Buffer.from(signed[0].point, 'base64');
  assert.throws(() => host.verifySignature(p, 'text', Buffer.alloc(70)), TypeError);
  assert.throws(() => host.verifySignature(p, message, b64(Buffer.alloc(70))), TypeError);
});

// DER of an ECDSA-Sig-Value with the integers' contents `r` and `s` (hex).
function der(r, s) {
  const int = (hex) => Buffer.concat([Buffer.from([0x02, hex.length / 2]), Buffer.from(hex, 'hex')]);
  const body = Buffer.concat([int(r), int(s)]);
  return Buffer.concat([Buffer.from([0x30, body.length]), body]);
}

test('the DER signature as r || s: each integer left-padded to 32 bytes; anything but DER refused', () => {
  const top = `80${'11'.repeat(31)}`;  // 32 bytes with the top bit set: DER puts a zero before it
  const full = `7f${'22'.repeat(31)}`;
  for (const [what, r, s, raw] of [
    ['32 and 32 bytes', full, full, full + full],
    ['a leading zero before each', `00${top}`, `00${top}`, top + top],
    ['r of 31 bytes', '33'.repeat(31), full, `00${'33'.repeat(31)}${full}`],
    ['s of 1 byte', full, '01', `${full}${'00'.repeat(31)}01`],
    ['r of 1 byte with its top bit, after its zero', '0080', full, `${'00'.repeat(31)}80${full}`],
  ]) assert.equal(jose.rawSignature(der(r, s)).toString('hex'), raw, what);

  const good = der(full, full);
  for (const [what, bytes] of [
    ['a zero that DER does not need', der(`00${full}`, full)],
    ['r of zero', der('00', full)],
    ['a negative integer', der(top, full)],
    ['an empty integer', der('', full)],
    ['33 bytes of value', der(`01${full}`, full)],
    ['the long form of a short length', Buffer.concat([Buffer.from([0x30, 0x81, good[1]]), good.subarray(2)])],
    ['a byte after the SEQUENCE', Buffer.concat([good, Buffer.from([0])])],
    ['a SEQUENCE shorter than its length says', good.subarray(0, good.length - 1)],
    ['one integer', Buffer.from([0x30, 0x03, 0x02, 0x01, 0x01])],
    ['three integers', Buffer.concat([Buffer.from([0x30, good[1] + 3]), good.subarray(2), Buffer.from([2, 1, 1])])],
    ['another tag', Buffer.concat([Buffer.from([0x31]), good.subarray(1)])],
    ['nothing', Buffer.alloc(0)],
  ]) assert.equal(jose.rawSignature(bytes), null, what);
});

test('signJws: a compact JWS that PyJWT verifies, for a signature of each shape', async () => {
  const header = { typ: 'JWT', kid: 'device-1' };
  const claims = { sub: 'device', n: 1, text: 'zażółć' };
  const checks = [];
  const expected = [];
  for (const shape of ['r-zero', 'r-short', 's-zero', 's-short']) {
    const created = await host.createKey(fake(shape));
    // With createKey's answer whole, and with its key alone; the payload
    // an object and bytes.
    const jws = await host.signJws(created, header, claims, fake(shape));
    const bytes = randomBytes(100);
    const jwsOfBytes = await host.signJws(created.key, {}, bytes, fake(shape));
    for (const [token, payload] of [[jws, Buffer.from(JSON.stringify(claims))], [jwsOfBytes, bytes]]) {
      assert.match(token, /^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*\.[A-Za-z0-9_-]{86}$/, shape);
      checks.push({ kind: 'jws', point: b64(created.publicKey), jws: token });
      expected.push({ shape, payload });
    }
    // The same, with a byte of the signature changed, does not verify.
    const [h, p, s] = jws.split('.');
    const changed = unb64url(s);
    changed[40] ^= 1;
    checks.push({ kind: 'jws', point: b64(created.publicKey), jws: `${h}.${p}.${changed.toString('base64url')}` });
    expected.push({ shape, payload: null });
  }
  verified(checks).forEach((outcome, i) => {
    const { shape, payload } = expected[i];
    if (payload === null) {
      assert.match(outcome.error, /InvalidSignatureError/, shape);
      return;
    }
    assert.equal(outcome.error, undefined, `${shape}: ${outcome.error}`);
    assert.deepEqual(Buffer.from(outcome.payload, 'base64'), payload, shape);
    assert.equal(outcome.header.alg, 'ES256', shape);
    if (i % 3 === 0) assert.deepEqual(outcome.header, { alg: 'ES256', ...header }, shape);
  });
});

test('signJws refuses a header that sets alg or b64, a payload that is neither, and a wrong key', async () => {
  const created = await host.createKey(fake('any'));
  const options = { deviceKey: noting };
  for (const [what, key, header, payload] of [
    ['alg none', created, { alg: 'none' }, {}],
    ['alg RS256', created, { alg: 'RS256' }, {}],
    ['b64 false', created, { b64: false, crit: ['b64'] }, {}],
    ['a header of text', created, '{"typ":"JWT"}', {}],
    ['a header of null', created, null, {}],
    ['a header that is an array', created, [], {}],
    ['a payload of text', created, {}, 'text'],
    ['a payload of a number', created, {}, 1],
    ['no payload', created, {}, undefined],
    ['a key of bytes', Buffer.from(created.key, 'base64'), {}, {}],
    ['a key without its point', { key: created.key }, {}, {}],
    ['a key with a point off the curve', { ...created, publicKey: Buffer.alloc(65, 4) }, {}, {}],
    ['a key that is not Base64', 'not Base64!', {}, {}],
  ]) await assert.rejects(host.signJws(key, header, payload, options), TypeError, what);
  // The signing input is sign's message, with its limit.
  await assert.rejects(host.signJws(created, {}, Buffer.alloc(9000), options),
    (e) => e instanceof RangeError && /at most 12012\b/.test(e.message));
  assert.ok(!existsSync(started), 'no helper started');
  // alg ES256, which is what the function sets anyway, is taken.
  const jws = await host.signJws(created, { alg: 'ES256' }, {}, fake('any'));
  assert.deepEqual(JSON.parse(unb64url(jws.split('.')[0])), { alg: 'ES256' });
});

test('signJws fails on a helper\'s signature that is not DER, or of another point than the key\'s', async () => {
  const created = await host.createKey(fake('any'));
  await assert.rejects(host.signJws(created, {}, {}, fake('ber')), host.HelperFailed);
  // With the point given, the answer's point must be it; without it, the
  // signature must verify under the answer's point.
  await assert.rejects(host.signJws(created, {}, {}, fake('other-point')), TypeError);
  await assert.rejects(host.signJws(created.key, {}, {}, fake('other-point')), host.HelperFailed);
});

const dpopRequests = [
  { htm: 'POST', htu: 'https://server.example.com/token' },
  { htm: 'GET', htu: 'https://resource.example.org/protected', nonce: 'eyJ7S_zG.eyJH0-Z.HX4w-7v',
    accessToken: 'Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU' },
  { htm: 'PATCH', htu: 'http://127.0.0.1:8080/a/b%20c/', accessToken: 'token' },
];

test('dpopProof: proofs that PyJWT verifies, their header and claims as RFC 9449 has them', async () => {
  const created = await host.createKey(fake('any'));
  const proofs = [];
  for (const request of dpopRequests) proofs.push(await host.dpopProof(created, request, fake('any')));
  const outcomes = verified(proofs.map((jws, i) => ({ kind: 'dpop', point: b64(created.publicKey), jws,
    ...dpopRequests[i] })));
  outcomes.forEach((outcome, i) => {
    const request = dpopRequests[i];
    assert.equal(outcome.error, undefined, `${request.htu}: ${outcome.error}`);
    assert.deepEqual(outcome.header, { typ: 'dpop+jwt', alg: 'ES256', jwk: host.publicKeyJwk(created.publicKey) });
    const claims = ['jti', 'htm', 'htu', 'iat'];
    if (request.nonce) claims.push('nonce');
    if (request.accessToken) claims.push('ath');
    assert.deepEqual(Object.keys(outcome.claims).sort(), claims.sort());
    assert.equal(outcome.claims.ath, request.accessToken &&
      createHash('sha256').update(request.accessToken).digest('base64url'));
    assert.ok(Number.isInteger(outcome.claims.iat));
  });
  // Each proof its own jti.
  assert.equal(new Set(outcomes.map((o) => o.claims.jti)).size, outcomes.length);
});

test('dpopProof refuses an htu with a query or fragment, and what is not a method, nonce or token', async () => {
  const created = await host.createKey(fake('any'));
  const options = { deviceKey: noting };
  const good = dpopRequests[0];
  for (const [what, key, request] of [
    ['a query', created, { ...good, htu: 'https://server.example.com/token?x=1' }],
    ['an empty query', created, { ...good, htu: 'https://server.example.com/token?' }],
    ['a fragment', created, { ...good, htu: 'https://server.example.com/token#part' }],
    ['user information', created, { ...good, htu: 'https://user:pw@server.example.com/token' }],
    ['another scheme', created, { ...good, htu: 'wss://server.example.com/token' }],
    ['a relative URI', created, { ...good, htu: '/token' }],
    ['no slashes', created, { ...good, htu: 'https:server.example.com/token' }],
    ['a backslash', created, { ...good, htu: 'https://server.example.com\\token' }],
    ['a space', created, { ...good, htu: 'https://server.example.com/a token' }],
    ['no htu', created, { htm: 'POST' }],
    ['a method with a space', created, { ...good, htm: 'PO ST' }],
    ['an empty method', created, { ...good, htm: '' }],
    ['no method', created, { htu: good.htu }],
    ['a nonce with a quote', created, { ...good, nonce: 'a"b' }],
    ['an empty nonce', created, { ...good, nonce: '' }],
    ['an access token of bytes', created, { ...good, accessToken: Buffer.from('t') }],
    ['an access token beyond ASCII', created, { ...good, accessToken: 'żeton' }],
    ['a key without its point', created.key, good],
    ['no request', created, null],
  ]) await assert.rejects(host.dpopProof(key, request, options), TypeError, what);
  assert.ok(!existsSync(started), 'no helper started');
});

test('on the software TPM: a JWS and a DPoP proof that PyJWT verifies; sign\'s DER verified', async () => {
  const created = await host.createKey(tpm);
  assert.notEqual(created, null);
  const signed = await host.sign(created.key, Buffer.from('hello'), tpm);
  assert.equal(host.verifySignature(created.publicKey, Buffer.from('hello'), signed.signature), true);
  assert.equal(host.verifySignature(created.publicKey, Buffer.from('hullo'), signed.signature), false);

  const claims = { iss: 'device', aud: 'https://server.example.com', iat: 1767225600 };
  const jws = await host.signJws(created, { typ: 'JWT' }, claims, tpm);
  const request = dpopRequests[1];
  const proof = await host.dpopProof(created, request, tpm);
  const [ofJws, ofProof, signature] = verified([
    { kind: 'jws', point: b64(created.publicKey), jws },
    { kind: 'dpop', point: b64(created.publicKey), jws: proof, ...request },
    { kind: 'der', point: b64(created.publicKey), message: b64(Buffer.from('hello')),
      signature: b64(signed.signature) },
  ]);
  assert.equal(ofJws.error, undefined, ofJws.error);
  assert.deepEqual(JSON.parse(Buffer.from(ofJws.payload, 'base64')), claims);
  assert.deepEqual(ofJws.header, { alg: 'ES256', typ: 'JWT' });
  assert.equal(ofProof.error, undefined, ofProof.error);
  assert.equal(ofProof.claims.nonce, request.nonce);
  assert.equal(signature.valid, true);
});

test('sign: the longest message that the helper takes; past it, a RangeError that names it', async () => {
  const created = await host.createKey(tpm);
  // The key that create gave is the longest: the request is one byte short of the helper's bound.
  assert.equal(Buffer.from(created.key, 'base64').length, 245);
  const longest = randomBytes(12012);
  const signed = await host.sign(created.key, longest, tpm);
  assert.equal(host.verifySignature(created.publicKey, longest, signed.signature), true);
  for (const size of [12013, 16384, 1 << 20])
    await assert.rejects(host.sign(created.key, Buffer.alloc(size), { deviceKey: noting }),
      (e) => e instanceof RangeError && /at most 12012\b/.test(e.message), String(size));
  // A key longer than create gives leaves less room, and says how much.
  const longer = b64(Buffer.alloc(400));
  await assert.rejects(host.sign(longer, Buffer.alloc(12012), { deviceKey: noting }),
    (e) => e instanceof RangeError && /16384.*room for 11856 bytes/.test(e.message));
  assert.ok(!existsSync(started), 'no helper started');
  // What a RangeError refuses, the helper itself refuses: the request is over its bound.
  const over = JSON.stringify({ action: 'sign', key: created.key, message: b64(Buffer.alloc(12013)) });
  assert.ok(over.length > 16384);
  assert.throws(() => execFileSync(tpm.deviceKey, { input: over, env: {}, stdio: 'pipe' }), (e) => e.status === 1);
});
