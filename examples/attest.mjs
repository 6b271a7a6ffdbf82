// A host that has its device key attested by a server (server.mjs), through
// the package `ostrel-helpers` and the helper: it enrolls the
// TPM (enroll, the server's challenge to activate, the credential back),
// then makes a device key and has it certified over the server's own
// challenge.
//
//   node attest.mjs --server URL [--device-key PATH]
//
// The helper's path defaults to the installed one. Prints what the server
// learnt; status 1 where the server refuses or a helper fails.
import { parseArgs } from 'node:util';
import { createKey, enroll, activate, certify, HelperFailed } from 'ostrel-helpers';

const { values } = parseArgs({ options: { server: { type: 'string' }, 'device-key': { type: 'string' } } });
if (!values.server) {
  console.error('usage: attest.mjs --server URL [--device-key PATH]');
  process.exit(2);
}
const options = { deviceKey: values['device-key'] };
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

class Refused extends Error {}

// POSTs `request` to the server's `path`: its answer, or Refused.
async function ask(path, request) {
  const response = await fetch(new URL(path, values.server), { method: 'POST',
    headers: { 'content-type': 'application/json' }, body: JSON.stringify(request) });
  const answer = await response.json();
  if (!response.ok) throw new Refused(`${path}: ${response.status}: ${answer.error}`);
  return answer;
}

try {
  const enrolled = await enroll(options);
  if (enrolled === null) {
    console.log('no secure hardware');
    process.exit(0);
  }
  // What the TPM tells of itself goes to the server; the attestation key
  // stays here, with the host's own data.
  const { enrollment, challenge } = await ask('/enrollments', {
    attestationPublic: b64(enrolled.attestationPublic), endorsementKey: b64(enrolled.endorsementKey),
    endorsementCertificate: enrolled.endorsementCertificate && b64(enrolled.endorsementCertificate),
    endorsementChain: enrolled.endorsementChain.map(b64), manufacturer: enrolled.manufacturer });
  const credential = await activate(enrolled.attestationKey, {
    credentialBlob: Buffer.from(challenge.credentialBlob, 'base64'),
    encryptedSecret: Buffer.from(challenge.encryptedSecret, 'base64') }, options);
  const { device, tpm } = await ask('/enrollments/finish', { enrollment, credential: b64(credential) });
  console.log('enrolled:', tpm ? JSON.stringify(tpm) : 'a TPM without a certificate');

  const key = await createKey(options);
  const given = await ask('/challenges', { device });
  const certified = await certify(key.key, enrolled.attestationKey, Buffer.from(given.challenge, 'base64'),
    options);
  const { publicKey } = await ask('/certifications', { device, challenge: given.challenge,
    attestation: b64(certified.attestation), signature: b64(certified.signature),
    keyPublic: b64(certified.keyPublic) });
  const same = Buffer.from(publicKey, 'base64').equals(key.publicKey);
  console.log('device key:', key.publicKey.toString('hex'), same ? '(attested)' : '(another key attested)');
  if (!same) process.exitCode = 1;
} catch (e) {
  if (!(e instanceof HelperFailed || e instanceof Refused)) throw e;
  console.error('failed:', e.message);
  process.exitCode = 1;
}
