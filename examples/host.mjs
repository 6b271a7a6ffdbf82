// A small host for the ostrel helpers in Node.js, as an Electron main
// process uses them, through the package `ostrel-helpers`:
// a device key made and used, and a display's physical size.
//
//   node host.mjs [--device-key PATH] [--display-size PATH --display-list PATH] [--display ID]
//
// Paths default to the installed helpers. An Electron application passes
// its displays as they are: `displaySizes(screen.getAllDisplays())`.
import { parseArgs } from 'node:util';
import { createKey, sign, displaySize, HelperFailed } from 'ostrel-helpers';

const { values } = parseArgs({
  options: { 'device-key': { type: 'string' }, 'display-size': { type: 'string' },
             'display-list': { type: 'string' }, display: { type: 'string' } },
});
const options = { deviceKey: values['device-key'], displaySize: values['display-size'],
                  displayList: values['display-list'] };
try {
  const created = await createKey(options);
  if (created === null) {
    console.log('no secure hardware');
  } else {
    const signed = await sign(created.key, Buffer.from('hello'), options);
    console.log('public key:', created.publicKey.toString('hex'),
                signed.publicKey.equals(created.publicKey) ? '(same on signing)' : '');
    console.log('signature:', signed.signature.toString('hex'));
  }
  if (values.display) {
    const size = await displaySize(values.display, options);
    console.log('display:', size === null ? 'declined' : `${size[0]} x ${size[1]} mm`);
  }
} catch (e) {
  if (!(e instanceof HelperFailed)) throw e;
  console.error('failed:', e.message);
  process.exitCode = 1;
}
