'use strict';
// The host side of the ostrel helpers, for Electron main processes and any
// Node.js host: each helper started as a child process with only what it
// needs in its environment, the request written and standard input ended,
// both streams read to their end (so that neither pipe can fill and stall
// it), the child killed at a time limit, and only status 0 with a
// well-formed answer taken for success.

const { spawn } = require('node:child_process');
const { atDeadline } = require('./deadline.cjs');
const { candidates, sameSize } = require('./matching.cjs');
const { publicKeyJwk, verifySignature, signing } = require('./jose.cjs');

const installed = Object.freeze({
  deviceKey: '/usr/libexec/ostrel/ostrel-device-key',
  displaySize: '/usr/libexec/ostrel/ostrel-display-size',
  displayList: '/usr/libexec/ostrel/ostrel-display-list',
});

// Generous for a slow TPM: key generation on a discrete TPM can take a
// second. The display programs end within 3 s on their own.
const defaultTimeoutMs = 30000;
// The most a limit may be: setTimeout's own bound, past which it fires at
// once.
const maxTimeoutMs = 2 ** 31 - 1;
// The most standard output that a helper may write. The largest answer,
// enroll's with an EK certificate and its chain, is some 12 KB.
const maxOutputBytes = 64 * 1024;

class HelperFailed extends Error {
  constructor(message) {
    super(message);
    this.name = 'HelperFailed';
  }
}

// The variables through which each display server is found: for X11 the
// display, its cookie file, and HOME, where xcb looks for .Xauthority when
// XAUTHORITY is not set; for Wayland the socket and the folder it is in.
const serverVariables = {
  x11: ['DISPLAY', 'XAUTHORITY', 'HOME'],
  wayland: ['WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR'],
};

function displayEnvironment(env, server) {
  const names = server ? serverVariables[server] : [...serverVariables.wayland, ...serverVariables.x11];
  if (!names) throw new TypeError(`unknown display server: ${server}`);
  const chosen = {};
  for (const name of names) if (typeof env[name] === 'string' && env[name] !== '') chosen[name] = env[name];
  return chosen;
}

// The options with their defaults. A limit other than a number from 1 to
// 2^31-1 ms is a RangeError.
function settings(options = {}) {
  const timeoutMs = options.timeoutMs === undefined ? defaultTimeoutMs : options.timeoutMs;
  if (typeof timeoutMs !== 'number' || !(timeoutMs >= 1 && timeoutMs <= maxTimeoutMs))
    throw new RangeError(`timeoutMs is not a number of milliseconds from 1 to ${maxTimeoutMs}`);
  return {
    deviceKey: options.deviceKey ?? installed.deviceKey,
    displaySize: options.displaySize ?? installed.displaySize,
    displayList: options.displayList ?? installed.displayList,
    env: options.env ?? process.env,
    timeoutMs,
  };
}

// Runs `path` with `args`, `input` on standard input and `env` as its whole
// environment: { status, out } once it has ended, standard output as a
// Buffer. Rejects with HelperFailed when it cannot be started, writes more
// than maxOutputBytes, or has not ended within `timeoutMs` of the call,
// starting the child included: then at once, whatever the child does. It
// is killed, its pipes are let go, and the promise does not wait for its
// 'close', which a child that the kernel holds (or a grandchild that keeps
// its pipes) may delay for minutes.
function run(path, args, input, env, timeoutMs) {
  // spawn() returns only once the child is started, which on a loaded or
  // emulated machine takes a good part of a second: the limit runs from here.
  const deadline = performance.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    let settled = false;
    const settle = (f, value) => {
      if (settled) return;
      settled = true;
      cancel();
      f(value);
    };
    let child;
    let cancel = () => {};
    try {
      child = spawn(path, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    } catch (e) {
      settle(reject, new HelperFailed(`${path}: cannot start: ${e.message}`));
      return;
    }
    const giveUp = (why) => {
      child.kill('SIGKILL');
      child.stdin.destroy();
      child.stdout.destroy();
      child.stderr.destroy();
      // Reaped whenever it ends; nothing waits for that.
      child.unref();
      settle(reject, new HelperFailed(`${path}: ${why}`));
    };
    const out = [];
    let outBytes = 0;
    child.stdout.on('data', (chunk) => {
      outBytes += chunk.length;
      if (outBytes > maxOutputBytes) giveUp(`more than ${maxOutputBytes} bytes of answer`);
      else out.push(chunk);
    });
    child.stderr.resume();  // read and dropped: the helpers' only word there is the error line
    cancel = atDeadline(deadline, () => giveUp(`no answer in ${timeoutMs} ms`));
    child.on('error', (e) => settle(reject, new HelperFailed(`${path}: cannot start: ${e.message}`)));
    child.on('close', (status) => {
      if (status === null) settle(reject, new HelperFailed(`${path}: ended by a signal`));
      else settle(resolve, { status, out: Buffer.concat(out) });
    });
    child.stdin.on('error', () => {});  // a helper that ends early closes its input
    child.stdin.end(input);
  });
}

const base64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const isKey = (text) => typeof text === 'string' && text !== '' && base64.test(text);

// A key argument (createKey's `key`, enroll's `attestationKey`), checked as
// the helper's answer was before it goes back to the helper.
function keyArgument(value, what) {
  if (!isKey(value)) throw new TypeError(`${what} is not a key in Base64`);
  return value;
}

function bytes(answer, member) {
  const text = answer[member];
  if (typeof text !== 'string' || !base64.test(text)) throw new HelperFailed(`no Base64 ${member}`);
  return Buffer.from(text, 'base64');
}

function publicKey(answer) {
  const point = bytes(answer, 'publicKey');
  if (point.length !== 65 || point[0] !== 4)
    throw new HelperFailed('publicKey is not an uncompressed P-256 point');
  return point;
}

// The key helper's answer to `request`, with exactly `members` allowed.
async function askDeviceKey(request, members, options) {
  const s = settings(options);
  const { status, out } = await run(s.deviceKey, [], request, {}, s.timeoutMs);
  if (status !== 0) throw new HelperFailed(`${s.deviceKey}: status ${status}`);
  let answer;
  try {
    answer = JSON.parse(out.toString('utf8'));
  } catch {
    throw new HelperFailed('answer is not JSON');
  }
  if (typeof answer !== 'object' || answer === null || Array.isArray(answer) ||
      Object.keys(answer).some((k) => !members.includes(k)))
    throw new HelperFailed('answer is not the expected object');
  return answer;
}

// A new device key as { key, publicKey }, or null without secure hardware.
async function createKey(options) {
  const answer = await askDeviceKey('{"action":"create"}', ['secure', 'key', 'publicKey'], options);
  if (answer.secure === false && Object.keys(answer).length === 1) return null;
  if (answer.secure !== true || !isKey(answer.key)) throw new HelperFailed('not a created key');
  return { key: answer.key, publicKey: publicKey(answer) };
}

// The most that the key helper reads of a request.
const maxRequestBytes = 16384;
// The longest key that "create" answers, in bytes of key file, in the
// layout of the TCG's reference TPM (libtpms, the software TPM's, as
// measured): 245, 328 of Base64. The SEQUENCE's header (3), its three
// fixed fields (19), and two OCTET STRINGs:
// - the TPM2B_PUBLIC (2 + 90): its size, the template's area (type,
//   nameAlg, attributes, an empty authPolicy, no symmetric, ECDSA with
//   SHA-256, the curve, no KDF: 20) and the point's X and Y, each a TPM2B of
//   32 bytes, as the TPM pads them (68);
// - the TPM2B_PRIVATE (3 + 128): its size, the integrity HMAC's TPM2B (34),
//   the IV's (18) and the encrypted TPM2B_SENSITIVE (74: its size, the
//   type, an empty authValue, the 32-byte obfuscation value and the
//   32-byte private scalar, each of the three a TPM2B).
const longestKeyBytes = 245;
const base64Length = (size) => 4 * Math.ceil(size / 3);
// The request around the key and the message: 39 bytes.
const signFrame = JSON.stringify({ action: 'sign', key: '', message: '' }).length;
// The longest message that sign() takes with any key that "create" gave:
// 12012 bytes, whose 16016 bytes of Base64 fill the request to 16383.
const maxMessageBytes =
  3 * Math.floor((maxRequestBytes - signFrame - base64Length(longestKeyBytes)) / 4);

// { publicKey, signature } of `message` (bytes) signed with `key`. A
// message of more than maxMessageBytes, or a request (with a key longer
// than "create" gives) over maxRequestBytes, is a RangeError, and starts
// nothing.
async function sign(key, message, options) {
  const data = Buffer.from(message);
  if (data.length > maxMessageBytes)
    throw new RangeError(`message is ${data.length} bytes: sign takes at most ${maxMessageBytes}`);
  const request = JSON.stringify({ action: 'sign', key: keyArgument(key, 'key'),
    message: data.toString('base64') });
  if (request.length > maxRequestBytes) {
    const room = maxRequestBytes - (request.length - base64Length(data.length));
    throw new RangeError(`the request is ${request.length} bytes, over the helper's ${maxRequestBytes}: ` +
      `this key leaves room for ${Math.max(0, 3 * Math.floor(room / 4))} bytes of message`);
  }
  const answer = await askDeviceKey(request, ['publicKey', 'signature'], options);
  return { publicKey: publicKey(answer), signature: bytes(answer, 'signature') };
}

// The certificates of the TPM's own chain, in its answer's order: an
// array of Base64 DER, absent where the TPM holds none.
function chainOf(answer) {
  if (!('endorsementChain' in answer)) return [];
  const chain = answer.endorsementChain;
  if (!Array.isArray(chain) || chain.length === 0)
    throw new HelperFailed('endorsementChain is not an array of certificates');
  return chain.map((certificate, i) => {
    if (typeof certificate !== 'string' || certificate === '' || !base64.test(certificate))
      throw new HelperFailed(`endorsementChain ${i} is not Base64`);
    return Buffer.from(certificate, 'base64');
  });
}

// A new attestation key as { attestationKey, attestationPublic,
// endorsementKey, endorsementCertificate, endorsementChain, manufacturer }
// (the key Base64 as createKey gives it, the rest bytes, no certificate
// null, the chain an array, empty without one, the TPM's maker as the TPM
// says, text), or null without secure hardware.
async function enroll(options) {
  const members = ['secure', 'attestationKey', 'attestationPublic', 'endorsementKey',
    'endorsementCertificate', 'endorsementChain', 'manufacturer'];
  const answer = await askDeviceKey('{"action":"enroll"}', members, options);
  if (answer.secure === false && Object.keys(answer).length === 1) return null;
  if (answer.secure !== true || !isKey(answer.attestationKey))
    throw new HelperFailed('not an enrollment');
  if (typeof answer.manufacturer !== 'string' || answer.manufacturer === '')
    throw new HelperFailed('no manufacturer');
  return {
    attestationKey: answer.attestationKey,
    attestationPublic: bytes(answer, 'attestationPublic'),
    endorsementKey: bytes(answer, 'endorsementKey'),
    endorsementCertificate: 'endorsementCertificate' in answer
      ? bytes(answer, 'endorsementCertificate') : null,
    endorsementChain: chainOf(answer),
    manufacturer: answer.manufacturer,
  };
}

function encoded(value, what) {
  if (!(value instanceof Uint8Array)) throw new TypeError(`${what} is not a Uint8Array`);
  return Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('base64');
}

// The secret of the credential { credentialBlob, encryptedSecret } that a
// server made for `attestationKey`, as bytes.
async function activate(attestationKey, { credentialBlob, encryptedSecret }, options) {
  const request = JSON.stringify({ action: 'activate',
    attestationKey: keyArgument(attestationKey, 'attestationKey'),
    credentialBlob: encoded(credentialBlob, 'credentialBlob'),
    encryptedSecret: encoded(encryptedSecret, 'encryptedSecret') });
  const answer = await askDeviceKey(request, ['credential'], options);
  return bytes(answer, 'credential');
}

// { attestation, signature, keyPublic, publicKey }: the device key `key`
// certified by `attestationKey` over `challenge` (1 to 32 bytes).
async function certify(key, attestationKey, challenge, options) {
  const request = JSON.stringify({ action: 'certify', key: keyArgument(key, 'key'),
    attestationKey: keyArgument(attestationKey, 'attestationKey'),
    challenge: encoded(challenge, 'challenge') });
  const answer = await askDeviceKey(request,
    ['attestation', 'signature', 'keyPublic', 'publicKey'], options);
  return { attestation: bytes(answer, 'attestation'), signature: bytes(answer, 'signature'),
    keyPublic: bytes(answer, 'keyPublic'), publicKey: publicKey(answer) };
}

// [width, height] in millimetres of display `id`, or null when the probe
// declines. With `server`, only that server's variables reach the probe;
// without it, the probe asks the compositor when WAYLAND_DISPLAY is set.
async function displaySize(id, options = {}) {
  const s = settings(options);
  const env = displayEnvironment(s.env, options.server);
  const { status, out } = await run(s.displaySize, [String(id)], '', env, s.timeoutMs);
  if (status === 1 && out.length === 0) return null;
  const line = status === 0 ? /^(\d+\.\d{3}) (\d+\.\d{3})\n$/.exec(out.toString('latin1')) : null;
  if (!line) throw new HelperFailed(`${s.displaySize}: status ${status}, malformed answer`);
  return [Number(line[1]), Number(line[2])];
}

// Every active output of the display servers, as the list gives them; null
// when no server answered.
async function listOutputs(s) {
  const { status, out } = await run(s.displayList, [], '', displayEnvironment(s.env), s.timeoutMs);
  if (status === 1 && out.length === 0) return null;
  let list;
  try {
    list = status === 0 ? JSON.parse(out.toString('utf8')) : null;
  } catch {
    list = null;
  }
  const number = (v) => Number.isSafeInteger(v);
  if (!Array.isArray(list) || !list.every((o) => o && (o.server === 'x11' || o.server === 'wayland') &&
      number(o.id) && number(o.x) && number(o.y) && number(o.width) && number(o.height)))
    throw new HelperFailed(`${s.displayList}: status ${status}, malformed answer`);
  return list;
}

// The physical size of each of Electron's `displays`, in their order:
// [width, height] in millimetres, or null where the display cannot be told
// apart from another, matches no output, or the probe declines. Outputs
// that would give different answers give null: never another display's size.
async function displaySizes(displays, options = {}) {
  const s = settings(options);
  const outputs = await listOutputs(s);
  if (outputs === null) return displays.map(() => null);
  return Promise.all(displays.map(async (d) => {
    const found = candidates(d, outputs);
    if (found.length === 0) return null;
    const sizes = await Promise.all(found.map((o) => displaySize(o.id, { ...options, server: o.server })));
    return sizes.every((size) => sameSize(size, sizes[0])) ? sizes[0] : null;
  }));
}

// The key in the forms that servers read, on sign() above.
const { signJws, dpopProof } = signing(sign, HelperFailed);

module.exports = { createKey, sign, enroll, activate, certify, displaySize, displaySizes, HelperFailed, installed,
  publicKeyJwk, verifySignature, signJws, dpopProof };
