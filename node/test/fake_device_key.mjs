// A stand-in for the key helper, with software keys: "create" makes a P-256
// key whose `key` is its PKCS #8 DER, "sign" signs with it, by the helper's
// protocol. Its one argument is the shape of its signatures, which it signs
// again until it has: "r-zero", "s-zero" (the integer DER-encoded with a
// leading zero: 33 bytes), "r-short", "s-short" (fewer than 32 bytes),
// "any"; or a wrong answer: "ber" (the SEQUENCE's length in the long form,
// which DER does not allow), "other-point" (another key's point).
import { createPrivateKey, createPublicKey, generateKeyPairSync, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';

const shape = process.argv[2];
const request = JSON.parse(readFileSync(0, 'utf8'));
const point = (key) => Buffer.from(createPublicKey(key).export({ format: 'der', type: 'spki' })).subarray(-65);

// The lengths of r and s in DER ECDSA-Sig-Value: 30 L 02 Lr r 02 Ls s.
function lengths(der) {
  return { r: der[3], s: der[5 + der[3]] };
}

function fits(der) {
  const { r, s } = lengths(der);
  switch (shape) {
    case 'r-zero': return r === 33;
    case 's-zero': return s === 33;
    case 'r-short': return r < 32;
    case 's-short': return s < 32;
    default: return true;
  }
}

let answer;
if (request.action === 'create') {
  const { privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  answer = { secure: true, key: privateKey.export({ format: 'der', type: 'pkcs8' }).toString('base64'),
    publicKey: point(privateKey).toString('base64') };
} else if (request.action === 'sign') {
  const key = createPrivateKey({ key: Buffer.from(request.key, 'base64'), format: 'der', type: 'pkcs8' });
  const message = Buffer.from(request.message, 'base64');
  let signature;
  do signature = sign('sha256', message, key); while (!fits(signature));
  if (shape === 'ber')
    signature = Buffer.concat([Buffer.from([0x30, 0x81, signature[1]]), signature.subarray(2)]);
  const signer = shape === 'other-point' ? generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey : key;
  answer = { publicKey: point(signer).toString('base64'), signature: signature.toString('base64') };
} else {
  process.stderr.write('Nie udało się użyć klucza urządzenia.\n');
  process.exit(1);
}
process.stdout.write(JSON.stringify(answer));
