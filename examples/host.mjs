// A small host for the ostrel helpers in Node.js, as an Electron main
// process would start them: child_process.spawn, the request written and
// standard input ended, both streams collected to their end (so that neither
// pipe can fill up and stall the helper), the child killed at a time limit,
// and only status 0 with a well-formed answer taken for success. Everything
// else is a HelperFailed.
//
//   node host.mjs --device-key PATH [--display-size PATH --display ID]
//
// On Wayland, Electron's `screen.getAllDisplays()` gives each display's
// wl_output registry name as `display.id`: pass it to the probe with the
// session's WAYLAND_DISPLAY and XDG_RUNTIME_DIR. On X11, pass the RandR
// output's XID with DISPLAY.
import { spawn } from 'node:child_process';
import { parseArgs } from 'node:util';
import { pathToFileURL } from 'node:url';

// Generous for a slow TPM: key generation on a discrete TPM can take a second.
export const limits = { timeoutMs: 30000 };

export class HelperFailed extends Error {}

// Runs one helper with `request` on standard input; its standard output (a
// Buffer) on status 0.
export function runHelper(argv, request = '', env = {}) {
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn(argv[0], argv.slice(1), { env, stdio: ['pipe', 'pipe', 'pipe'] });
    } catch (e) {
      reject(new HelperFailed(`${argv[0]}: cannot start: ${e.message}`));
      return;
    }
    const out = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.resume();  // read and dropped: the helpers say nothing there that matters
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, limits.timeoutMs);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(new HelperFailed(`${argv[0]}: cannot start: ${e.message}`));
    });
    child.on('close', (status) => {
      clearTimeout(timer);
      if (timedOut) reject(new HelperFailed(`${argv[0]}: no answer in ${limits.timeoutMs} ms`));
      else if (status !== 0) reject(new HelperFailed(`${argv[0]}: status ${status}`));
      else resolve(Buffer.concat(out));
    });
    child.stdin.on('error', () => {});  // a helper that ends early closes its input
    child.stdin.end(request);
  });
}

const base64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function bytes(answer, member) {
  const text = answer[member];
  if (typeof text !== 'string' || !base64.test(text)) throw new HelperFailed(`no Base64 ${member}`);
  return Buffer.from(text, 'base64');
}

function parse(out, members) {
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

function publicKey(answer) {
  const point = bytes(answer, 'publicKey');
  if (point.length !== 65 || point[0] !== 4)
    throw new HelperFailed('publicKey is not an uncompressed P-256 point');
  return point;
}

// A new device key as { key, publicKey }, or null without secure hardware.
export async function createKey(helper) {
  const answer = parse(await runHelper([helper], '{"action":"create"}'),
                       ['secure', 'key', 'publicKey']);
  if (answer.secure === false && Object.keys(answer).length === 1) return null;
  if (answer.secure !== true || typeof answer.key !== 'string')
    throw new HelperFailed('not a created key');
  return { key: answer.key, publicKey: publicKey(answer) };
}

// { publicKey, signature } of `message` (a Buffer) signed with `key`.
export async function sign(helper, key, message) {
  const request = JSON.stringify({ action: 'sign', key, message: message.toString('base64') });
  const answer = parse(await runHelper([helper], request), ['publicKey', 'signature']);
  return { publicKey: publicKey(answer), signature: bytes(answer, 'signature') };
}

// [width, height] in millimetres, or null when the probe declines. `env`
// names the display server: WAYLAND_DISPLAY and XDG_RUNTIME_DIR, or DISPLAY.
export async function displaySize(probe, id, env) {
  let out;
  try {
    out = await runHelper([probe, String(id)], '', env);
  } catch (e) {
    if (e instanceof HelperFailed && / status 1$/.test(e.message)) return null;
    throw e;
  }
  const line = /^(\d+\.\d{3}) (\d+\.\d{3})\n$/.exec(out.toString('latin1'));
  if (!line) throw new HelperFailed(`${probe}: malformed answer`);
  return [Number(line[1]), Number(line[2])];
}

async function main() {
  const { values } = parseArgs({
    options: { 'device-key': { type: 'string' }, 'display-size': { type: 'string' },
               display: { type: 'string' } },
  });
  if (!values['device-key']) {
    console.error('usage: node host.mjs --device-key PATH [--display-size PATH --display ID]');
    return 2;
  }
  try {
    const created = await createKey(values['device-key']);
    if (created === null) {
      console.log('no secure hardware');
    } else {
      const signed = await sign(values['device-key'], created.key, Buffer.from('hello'));
      console.log('public key:', created.publicKey.toString('hex'),
                  signed.publicKey.equals(created.publicKey) ? '(same on signing)' : '');
      console.log('signature:', signed.signature.toString('hex'));
    }
    if (values['display-size'] && values.display) {
      const env = {};
      for (const name of ['WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR', 'DISPLAY'])
        if (process.env[name]) env[name] = process.env[name];
      const size = await displaySize(values['display-size'], values.display, env);
      console.log('display:', size === null ? 'declined' : `${size[0]} x ${size[1]} mm`);
    }
  } catch (e) {
    if (!(e instanceof HelperFailed)) throw e;
    console.error('failed:', e.message);
    return 1;
  }
  return 0;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) process.exitCode = await main();
