// Key attestation end to end: the host's enroll, activate and certify on
// the built helper and the tests' software TPMs (each with EK certificates
// from a CA of the tests' own), the server's verifier on what they answer,
// tpm2-tools as the other side of each credential, and every refusal.
//
//   node --test   with OSTREL_DEVICE_KEY (on the main TPM),
//   OSTREL_DEVICE_KEY_FOREIGN (on the second), OSTREL_DEVICE_KEY_NO_TPM,
//   OSTREL_TPM_TCTI (the main TPM's, for tpm2-tools), OSTREL_EK_CA and
//   OSTREL_EK_CA_FOREIGN (the CAs' folders) and OSTREL_TEST_STATE (a
//   scratch folder) set
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as host from '../index.mjs';
import { startEnrollment, finishEnrollment, verifyCertification, AttestationFailed }
  from '../attestation.mjs';

const main = { deviceKey: process.env.OSTREL_DEVICE_KEY };
const foreign = { deviceKey: process.env.OSTREL_DEVICE_KEY_FOREIGN };
const state = join(process.env.OSTREL_TEST_STATE, 'attestation');
const tcti = process.env.OSTREL_TPM_TCTI;
const rootsOf = (ca) => ['root.pem', 'issuercert.pem']
  .map((f) => readFileSync(join(ca, f), 'utf8'));
const roots = rootsOf(process.env.OSTREL_EK_CA);
const foreignRoots = rootsOf(process.env.OSTREL_EK_CA_FOREIGN);

function tpm2(...args) {
  return execFileSync(args[0], args.slice(1), { env: { PATH: '/usr/bin:/bin', TPM2TOOLS_TCTI: tcti },
    stdio: ['ignore', 'pipe', 'pipe'] });
}
const file = (name) => join(state, name);
const sized = (b) => Buffer.concat([Buffer.from([b.length >> 8, b.length & 0xff]), b]);

// The TPM 2.0 key file (DER) of a TPM2B_PUBLIC and a TPM2B_PRIVATE under
// the owner's storage key, as the helper's key files are.
function keyFile(pub, priv) {
  const tlv = (tag, body) => {
    const n = body.length;
    const length = n < 0x80 ? Buffer.from([n]) : n < 0x100 ? Buffer.from([0x81, n])
      : Buffer.from([0x82, n >> 8, n & 0xff]);
    return Buffer.concat([Buffer.from([tag]), length, body]);
  };
  return tlv(0x30, Buffer.concat([
    tlv(0x06, Buffer.from([0x67, 0x81, 0x05, 0x0a, 0x01, 0x03])),  // 2.23.133.10.1.3
    tlv(0xa0, tlv(0x01, Buffer.from([0xff]))),
    tlv(0x02, Buffer.from([0x40, 0x00, 0x00, 0x01])),
    tlv(0x04, pub), tlv(0x04, priv)])).toString('base64');
}

// The two parts of one of the helper's key files.
function keyParts(key) {
  const der = Buffer.from(key, 'base64');
  const parts = [];
  let at = 2 + (der[1] & 0x80 ? der[1] & 0x7f : 0);
  while (at < der.length) {
    const tag = der[at];
    let length = der[at + 1];
    let head = 2;
    if (length & 0x80) {
      const count = length & 0x7f;
      length = der.readUIntBE(at + 2, count);
      head += count;
    }
    if (tag === 0x04) parts.push(der.subarray(at + head, at + head + length));
    at += head + length;
  }
  return { pub: parts[0], priv: parts[1] };
}

// The owner's storage key as the helper derives it, for tpm2-tools.
function storageKey() {
  tpm2('tpm2_createprimary', '-C', 'o', '-g', 'sha256', '-G', 'ecc256:aes128cfb', '-a',
    'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt',
    '-c', file('srk.ctx'));
  return file('srk.ctx');
}

// tpm2-tools' file of a credential: a magic number and a version, then the
// two parts.
function credentialFile(credential) {
  return Buffer.concat([Buffer.from('badcc0de00000001', 'hex'),
    Buffer.from(credential.credentialBlob), Buffer.from(credential.encryptedSecret)]);
}

let enrolled;
let key;
before(async () => {
  rmSync(state, { recursive: true, force: true });
  mkdirSync(state, { recursive: true });
  enrolled = await host.enroll(main);
  key = await host.createKey(main);
});

test('enroll, activate and certify, as a server checks them', async () => {
  assert.equal(typeof enrolled.attestationKey, 'string');
  assert.ok(enrolled.endorsementCertificate instanceof Uint8Array);
  // The anchor alone: the tests' intermediate is an intermediate.
  const started = startEnrollment(enrolled, { roots: [roots[0]], intermediates: [roots[1]] });
  // What goes to the client, and what the server keeps, apart.
  assert.deepEqual(Object.keys(started).sort(), ['challenge', 'expected', 'tpm']);
  assert.deepEqual(Object.keys(started.challenge).sort(), ['credentialBlob', 'encryptedSecret']);
  assert.equal(started.expected.length, 32);
  // swtpm's EK certificate names IBM's PCI vendor ID, 0x00001014, which is
  // no text: it is given as written.
  assert.deepEqual(started.tpm, { manufacturer: 'id:00001014', model: 'swtpm', version: '20191023' });
  const credential = await host.activate(enrolled.attestationKey, started.challenge, main);
  assert.ok(finishEnrollment(started.expected, credential));
  assert.ok(!finishEnrollment(started.expected, randomBytes(32)));
  assert.ok(!finishEnrollment(started.expected, credential.subarray(1)));

  for (const challenge of [randomBytes(16), randomBytes(32)]) {
    const certified = await host.certify(key.key, enrolled.attestationKey, challenge, main);
    assert.deepEqual(certified.publicKey, key.publicKey);
    const point = verifyCertification(certified,
      { attestationPublic: enrolled.attestationPublic, challenge });
    assert.deepEqual(Buffer.from(point), key.publicKey);
  }

  // Device keys that other tools made, named by SHA-384 and SHA-512; the
  // storage key made for them flushed before the helper needs the TPM's
  // slots.
  const srk = storageKey();
  const made = {};
  for (const hash of ['sha384', 'sha512']) {
    tpm2('tpm2_create', '-C', srk, '-g', hash, '-G', 'ecc256:ecdsa-sha256', '-a',
      'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|sign',
      '-u', file(`${hash}.pub`), '-r', file(`${hash}.priv`));
    made[hash] = keyFile(readFileSync(file(`${hash}.pub`)), readFileSync(file(`${hash}.priv`)));
    tpm2('tpm2_flushcontext', '-t');
  }
  for (const [hash, madeKey] of Object.entries(made)) {
    const challenge = randomBytes(16);
    const certified = await host.certify(madeKey, enrolled.attestationKey, challenge, main);
    assert.deepEqual(Buffer.from(verifyCertification(certified,
      { attestationPublic: enrolled.attestationPublic, challenge })), Buffer.from(certified.publicKey), hash);
  }
  for (const challenge of [Buffer.alloc(0), randomBytes(33)])
    await assert.rejects(host.certify(key.key, enrolled.attestationKey, challenge, main),
      host.HelperFailed);
});

test('a challenge shorter than 16 bytes is refused, though the helper certifies it', async (t) => {
  for (const size of [1, 8, 15]) {
    const challenge = randomBytes(size);
    const certified = await host.certify(key.key, enrolled.attestationKey, challenge, main);
    assert.throws(() => verifyCertification(certified,
      { attestationPublic: enrolled.attestationPublic, challenge }), (e) => {
      assert.ok(e instanceof AttestationFailed, `${size} bytes: ${e}`);
      assert.match(e.reason, /challenge is not 16 to 32 bytes/);
      t.diagnostic(`${size} bytes: ${e.reason}`);
      return true;
    }, `${size} bytes`);
  }
  // Nor can the server give the helper one of more than 32, or none.
  const certified = await host.certify(key.key, enrolled.attestationKey, randomBytes(16), main);
  for (const challenge of [Buffer.alloc(0), randomBytes(33)])
    assert.throws(() => verifyCertification(certified,
      { attestationPublic: enrolled.attestationPublic, challenge }), /16 to 32 bytes/);
});

test('a credential from tpm2_makecredential is activated by the helper', async () => {
  const ek = file('ek.pub');
  writeFileSync(ek, sized(Buffer.from(enrolled.endorsementKey)));
  writeFileSync(file('secret'), Buffer.from('a secret of the server'));
  const name = Buffer.concat([Buffer.from([0, 0x0b]),
    createHash('sha256').update(enrolled.attestationPublic).digest()]);
  tpm2('tpm2_makecredential', '--tcti', 'none', '-u', ek, '-s', file('secret'), '-n',
    name.toString('hex'), '-o', file('made'));
  const made = readFileSync(file('made')).subarray(8);
  const blobSize = 2 + made.readUInt16BE(0);
  const credential = await host.activate(enrolled.attestationKey,
    { credentialBlob: made.subarray(0, blobSize), encryptedSecret: made.subarray(blobSize) }, main);
  assert.equal(Buffer.from(credential).toString(), 'a secret of the server');
});

test('the verifier\'s credential is recovered by tpm2_activatecredential, to an RSA and an ECC EK',
  () => {
    const srk = storageKey();
    const { pub, priv } = keyParts(enrolled.attestationKey);
    writeFileSync(file('ak.pub'), pub);
    writeFileSync(file('ak.priv'), priv);
    tpm2('tpm2_load', '-C', srk, '-u', file('ak.pub'), '-r', file('ak.priv'), '-c', file('ak.ctx'));
    tpm2('tpm2_flushcontext', '-t');
    tpm2('tpm2_createek', '-G', 'ecc', '-c', file('ecc-ek.ctx'), '-u', file('ecc-ek.pub'));
    // swtpm has no resource manager: what tpm2-tools saved stays loaded too.
    tpm2('tpm2_flushcontext', '-t');
    const eccEk = readFileSync(file('ecc-ek.pub')).subarray(2);
    const cases = [
      ['RSA', '0x81010001', enrolled],
      ['ECC', file('ecc-ek.ctx'), { ...enrolled, endorsementKey: eccEk, endorsementCertificate: null }],
    ];
    try {
      for (const [what, ekHandle, enrollment] of cases) {
        const started = startEnrollment(enrollment,
          { roots, acceptWithoutCertificate: (ek) => Buffer.from(ek).equals(eccEk) });
        writeFileSync(file('cred'), credentialFile(started.challenge));
        tpm2('tpm2_startauthsession', '--policy-session', '-S', file('session.ctx'));
        tpm2('tpm2_policysecret', '-S', file('session.ctx'), '-c', 'e');
        tpm2('tpm2_activatecredential', '-c', file('ak.ctx'), '-C', ekHandle, '-i', file('cred'),
          '-o', file('recovered'), '-P', `session:${file('session.ctx')}`);
        tpm2('tpm2_flushcontext', file('session.ctx'));
        tpm2('tpm2_flushcontext', '-t');
        assert.ok(finishEnrollment(started.expected, readFileSync(file('recovered'))), what);
      }
    } finally {
      tpm2('tpm2_flushcontext', '-t');
      tpm2('tpm2_flushcontext', '-s');
    }
  });

// Bytes with the byte at `at` flipped.
function flipped(bytes, at) {
  const out = Buffer.from(bytes);
  out[at < 0 ? out.length + at : at] ^= 0x01;
  return out;
}

test('everything that must fail is refused', async (t) => {
  const challenge = randomBytes(16);
  const certified = await host.certify(key.key, enrolled.attestationKey, challenge, main);
  const check = { attestationPublic: enrolled.attestationPublic, challenge };
  const other = await host.enroll(main);
  const foreignEnrolled = await host.enroll(foreign);

  // A key that the TPM did not make: imported under the storage key with
  // tpm2_import, then certified by the real attestation key.
  const srk = storageKey();
  execFileSync('openssl', ['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out',
    file('outside.pem')]);
  tpm2('tpm2_import', '-C', srk, '-G', 'ecc', '-i', file('outside.pem'), '-u', file('imported.pub'),
    '-r', file('imported.priv'), '-a', 'sign|userwithauth|noda');
  tpm2('tpm2_flushcontext', '-t');
  const imported = keyFile(readFileSync(file('imported.pub')), readFileSync(file('imported.priv')));
  const importedCertified = await host.certify(imported, enrolled.attestationKey, challenge, main);

  const refusals = [
    ['another challenge', () => verifyCertification(certified, { ...check, challenge: randomBytes(16) }),
      /another challenge/],
    ['a flipped byte in the attestation', () => verifyCertification(
      { ...certified, attestation: flipped(certified.attestation, -40) }, check), /signature/],
    ['a flipped byte in the signature', () => verifyCertification(
      { ...certified, signature: flipped(certified.signature, -1) }, check), /signature/],
    ['an imported key', () => verifyCertification(importedCertified, check), /TPM made/],
    ['an attestation key without restricted', () => verifyCertification(certified,
      { ...check, attestationPublic: certified.keyPublic }), /attributes/],
    ['an enrollment of a key without restricted', () => startEnrollment(
      { ...enrolled, attestationPublic: certified.keyPublic }, { roots }), /attributes/],
    ['another key\'s public area', () => verifyCertification(
      { ...certified, keyPublic: importedCertified.keyPublic }, check), /another key/],
    ['another attestation key', () => verifyCertification(certified,
      { ...check, attestationPublic: other.attestationPublic }), /signature/],
    ['an EK certificate from another CA', () => startEnrollment(enrolled, { roots: foreignRoots }),
      /trusted root/],
    ['a trusted certificate of another EK', () => startEnrollment(
      { ...enrolled, endorsementCertificate: foreignEnrolled.endorsementCertificate },
      { roots: [...roots, ...foreignRoots] }), /not the endorsement key's/],
    ['no certificate', () => startEnrollment({ ...enrolled, endorsementCertificate: null }, { roots }),
      /no endorsement certificate/],
    ['no certificate, and a decision against', () => startEnrollment(
      { ...enrolled, endorsementCertificate: null }, { acceptWithoutCertificate: () => 'yes' }),
      /no endorsement certificate/],
    ['no roots', () => startEnrollment(enrolled, {}), /no roots/],
    ['a root that is no certificate', () => startEnrollment(enrolled, { roots: ['x'] }),
      /not a certificate/],
  ];
  for (const [what, structure, value] of [
    ['attestationPublic', 'enrollment', enrolled.attestationPublic],
    ['endorsementKey', 'enrollment', enrolled.endorsementKey],
    ['endorsementCertificate', 'enrollment', enrolled.endorsementCertificate],
    ['attestation', 'certification', certified.attestation],
    ['keyPublic', 'certification', certified.keyPublic],
    ['signature', 'certification', certified.signature],
  ]) {
    const call = (bytes) => (structure === 'enrollment'
      ? () => startEnrollment({ ...enrolled, [what]: bytes }, { roots })
      : () => verifyCertification({ ...certified, [what]: bytes }, check));
    refusals.push([`${what} truncated`, call(Buffer.from(value).subarray(0, value.length - 1)), /./]);
    refusals.push([`${what} oversized`, call(Buffer.concat([Buffer.from(value), Buffer.alloc(1)])), /./]);
    refusals.push([`${what} absent`, call(undefined), /./]);
    refusals.push([`${what} as text`, call('AAAA'), /./]);
  }
  for (const [what, refuse, reason] of refusals) {
    assert.throws(refuse, (e) => {
      assert.ok(e instanceof AttestationFailed, `${what}: ${e}`);
      assert.match(e.reason, reason, what);
      t.diagnostic(`${what}: ${e.reason}`);
      return true;
    }, what);
  }
  assert.throws(() => verifyCertification(undefined, undefined), AttestationFailed);
  assert.throws(() => startEnrollment(undefined, undefined), AttestationFailed);

  // What the helper refuses: a credential for another TPM's EK, or for
  // another attestation key's name.
  const forForeign = startEnrollment(
    { ...foreignEnrolled, attestationPublic: enrolled.attestationPublic }, { roots: foreignRoots });
  await assert.rejects(host.activate(enrolled.attestationKey, forForeign.challenge, main),
    host.HelperFailed);
  const forOther = startEnrollment(other, { roots });
  await assert.rejects(host.activate(enrolled.attestationKey, forOther.challenge, main),
    host.HelperFailed);
  assert.ok(finishEnrollment(forOther.expected,
    await host.activate(other.attestationKey, forOther.challenge, main)));
});

test('no byte of a certification can change without a refusal', async () => {
  const challenge = randomBytes(16);
  const certified = await host.certify(key.key, enrolled.attestationKey, challenge, main);
  const check = { attestationPublic: enrolled.attestationPublic, challenge };
  for (const member of ['attestation', 'signature', 'keyPublic']) {
    for (let at = 0; at < certified[member].length; ++at) {
      assert.throws(() => verifyCertification(
        { ...certified, [member]: flipped(certified[member], at) }, check), AttestationFailed,
      `${member} byte ${at}`);
    }
  }
  for (let at = 0; at < enrolled.attestationPublic.length; ++at) {
    assert.throws(() => verifyCertification(certified,
      { ...check, attestationPublic: flipped(enrolled.attestationPublic, at) }), AttestationFailed,
    `attestationPublic byte ${at}`);
  }
});

test('without a TPM, enroll answers null', async () => {
  assert.equal(await host.enroll({ deviceKey: process.env.OSTREL_DEVICE_KEY_NO_TPM }), null);
});
