// A small server that attests device keys, on node:http alone, listening on
// loopback only: it enrolls a host's TPM (startEnrollment, the host's
// activate, finishEnrollment) and then verifies certifications of device
// keys over challenges of its own. The template for a server's own; it keeps
// its state in memory, where a real server keeps it in its store.
//
//   node server.mjs [--port N] [--root PEM]... [--intermediate PEM]...
//                   [--accept-without-certificate]
//
// The anchors are the TPM makers' certificates (tpmMakers), and each --root
// beside them (a company's own CA); --intermediate adds intermediates.
// --accept-without-certificate enrolls a TPM that has no EK certificate (a
// plain swtpm, some virtual machines' TPMs): its EK is then taken on trust,
// where a real server checks it against a list of its own (the option
// acceptWithoutCertificate of startEnrollment). It prints
// "listening on http://127.0.0.1:PORT" once it listens.
//
// A template: copy it out with the package (examples/install.sh DIR) and
// run it there; it imports `ostrel-helpers/attestation` by name.
//
// Each request and answer is a JSON object, bytes in Base64:
//   POST /enrollments          { attestationPublic, endorsementKey,
//                                endorsementCertificate, endorsementChain, manufacturer }
//                              → { enrollment, challenge: { credentialBlob, encryptedSecret } }
//   POST /enrollments/finish   { enrollment, credential } → { device, tpm }
//   POST /challenges           { device } → { challenge }
//   POST /certifications       { device, challenge, attestation, signature, keyPublic }
//                              → { publicKey }
// A refusal is status 403 with { error }, a malformed request 400.
import { createServer } from 'node:http';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { startEnrollment, finishEnrollment, verifyCertification, AttestationFailed, tpmMakers,
  completeEnrollment } from 'ostrel-helpers/attestation';

const { values } = parseArgs({ options: { port: { type: 'string', default: '0' },
  root: { type: 'string', multiple: true, default: [] },
  intermediate: { type: 'string', multiple: true, default: [] },
  'accept-without-certificate': { type: 'boolean', default: false } } });
const roots = [...tpmMakers, ...values.root.map((file) => readFileSync(file))];
const intermediates = values.intermediate.map((file) => readFileSync(file));
const acceptWithoutCertificate = values['accept-without-certificate'] ? () => true : undefined;

// What the server keeps: each enrollment's `expected` until it finishes
// (never sent; used once; dropped after a while), each enrolled device's
// attestation key, and each challenge until its certification comes.
const pendingMs = 5 * 60 * 1000;
const pending = new Map();     // enrollment id → { expected, attestationPublic, tpm, ek, until }
const devices = new Map();     // device id → { attestationPublic, tpm, ek }
const challenges = new Map();  // challenge (Base64) → { device, until }

class BadRequest extends Error {}

const base64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
function decoded(value, what) {
  if (typeof value !== 'string' || !base64.test(value)) throw new BadRequest(`${what} is not Base64`);
  return Buffer.from(value, 'base64');
}
function bytes(body, member, { optional = false } = {}) {
  if (optional && (body[member] === undefined || body[member] === null)) return null;
  return decoded(body[member], member);
}
function text(body, member) {
  if (typeof body[member] !== 'string') throw new BadRequest(`${member} is not text`);
  return body[member];
}
// Taken once: a pending enrollment or a challenge is gone once asked for.
function take(map, key) {
  const found = map.get(key);
  map.delete(key);
  return found && found.until > Date.now() ? found : null;
}

// startEnrollment, whose refusal of a TPM without an EK certificate names
// the option that accepts one.
function enrollmentOf(enrollment) {
  try {
    return startEnrollment(enrollment, { roots, intermediates, acceptWithoutCertificate });
  } catch (e) {
    if (e instanceof AttestationFailed && e.reason === 'no endorsement certificate')
      throw new AttestationFailed(`${e.reason}: this server enrolls a TPM without one only when ` +
        'started with --accept-without-certificate');
    throw e;
  }
}

const routes = {
  '/enrollments': async (body) => {
    const chain = body.endorsementChain ?? [];
    if (!Array.isArray(chain)) throw new BadRequest('endorsementChain is not an array');
    const enrollment = {
      attestationPublic: bytes(body, 'attestationPublic'),
      endorsementKey: bytes(body, 'endorsementKey'),
      endorsementCertificate: bytes(body, 'endorsementCertificate', { optional: true }),
      endorsementChain: chain.map((certificate, i) => decoded(certificate, `endorsementChain ${i}`)),
      manufacturer: body.manufacturer === undefined ? undefined : text(body, 'manufacturer'),
    };
    // What the TPM lacks (its EK certificate, its issuers), from the maker's
    // service and the certificates' caIssuers; startEnrollment verifies it.
    const completed = await completeEnrollment(enrollment, { roots: [...roots, ...intermediates] });
    const { challenge, expected, tpm } = enrollmentOf(completed);
    const id = randomUUID();
    // Of the EK, only its digest: it names the machine for good.
    const ek = createHash('sha256').update(enrollment.endorsementKey).digest('hex');
    pending.set(id, { expected, attestationPublic: enrollment.attestationPublic, tpm, ek,
      until: Date.now() + pendingMs });
    return { enrollment: id, challenge: { credentialBlob: challenge.credentialBlob.toString('base64'),
      encryptedSecret: challenge.encryptedSecret.toString('base64') } };
  },
  '/enrollments/finish': (body) => {
    const enrollment = take(pending, text(body, 'enrollment'));
    if (!enrollment) throw new AttestationFailed('no such enrollment, or it has expired');
    if (!finishEnrollment(enrollment.expected, bytes(body, 'credential')))
      throw new AttestationFailed('the credential is not the one made for this enrollment');
    const device = randomUUID();
    devices.set(device, { attestationPublic: enrollment.attestationPublic, tpm: enrollment.tpm,
      ek: enrollment.ek });
    console.log(`enrolled ${device}: ${enrollment.tpm ? JSON.stringify(enrollment.tpm) : 'no certificate'}`);
    return { device, tpm: enrollment.tpm };
  },
  '/challenges': (body) => {
    const device = text(body, 'device');
    if (!devices.has(device)) throw new AttestationFailed('no such device');
    const challenge = randomBytes(32).toString('base64');
    challenges.set(challenge, { device, until: Date.now() + pendingMs });
    return { challenge };
  },
  '/certifications': (body) => {
    const id = text(body, 'device');
    const given = take(challenges, text(body, 'challenge'));
    if (!devices.has(id) || !given || given.device !== id)
      throw new AttestationFailed('not a challenge of this server for this device');
    const point = verifyCertification({ attestation: bytes(body, 'attestation'),
      signature: bytes(body, 'signature'), keyPublic: bytes(body, 'keyPublic') },
    { attestationPublic: devices.get(id).attestationPublic, challenge: bytes(body, 'challenge') });
    const publicKey = Buffer.from(point).toString('base64');
    console.log(`certified for ${id}: ${Buffer.from(point).toString('hex')}`);
    return { publicKey };
  },
};

// A request's body as JSON, at most 64 KiB.
async function bodyOf(request) {
  const chunks = [];
  let size = 0;
  for await (const chunk of request) {
    size += chunk.length;
    if (size > 64 * 1024) throw new BadRequest('the request is too large');
    chunks.push(chunk);
  }
  let body;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  } catch {
    throw new BadRequest('the request is not JSON');
  }
  if (typeof body !== 'object' || body === null || Array.isArray(body))
    throw new BadRequest('the request is not a JSON object');
  return body;
}

const server = createServer(async (request, response) => {
  const answer = (status, value) => {
    response.writeHead(status, { 'content-type': 'application/json' });
    response.end(JSON.stringify(value));
  };
  const route = routes[request.url];
  if (request.method !== 'POST' || !route) {
    answer(404, { error: 'no such thing' });
    return;
  }
  try {
    answer(200, await route(await bodyOf(request)));
  } catch (e) {
    if (e instanceof AttestationFailed) {
      console.log(`${request.url}: refused: ${e.reason}`);
      answer(403, { error: e.reason });
    } else if (e instanceof BadRequest) {
      answer(400, { error: e.message });
    } else {
      console.error(e);
      answer(500, { error: 'the server failed' });
    }
  }
});
server.headersTimeout = 10000;
server.requestTimeout = 10000;
server.listen(Number(values.port), '127.0.0.1', () => {
  console.log(`listening on http://127.0.0.1:${server.address().port}`);
});
