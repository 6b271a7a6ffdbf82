// The TCG's vendor IDs as the verifier names a TPM's maker (vendorText, by
// which the EK certificate's manufacturer attribute becomes tpm.manufacturer),
// held to the cases of testing/vendor-ids.json, to which
// check/endorsement_test.cpp holds the helper's enroll and the check too;
// and the real certificates' vendor IDs, each a case there.
//
//   node --test vendor_ids.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { vendorText } from '../certificates.cjs';

const here = dirname(fileURLToPath(import.meta.url));
const { cases } = JSON.parse(readFileSync(join(here, '..', '..', 'testing', 'vendor-ids.json'), 'utf8'));

test('each case is named as the table says: an ID as enroll names it, an attribute of another spelling its text', () => {
  assert.ok(Array.isArray(cases) && cases.length > 0, 'the table has cases');
  for (const c of cases) {
    const what = JSON.stringify(c);
    assert.ok(('id' in c) !== ('attribute' in c), `${what}: an id or an attribute`);
    assert.ok(typeof c.text === 'string' || c.text === null, `${what}: a text or null`);
    if ('id' in c) {
      assert.match(c.id, /^[0-9A-F]{8}$/, what);
      assert.equal(typeof c.text, 'string', `${what}: enroll names every ID`);
    }
    assert.equal(vendorText('id' in c ? `id:${c.id}` : c.attribute), c.text, what);
  }
});

// The values of the manufacturer attributes (2.23.133.2.1) in DER `der`:
// each string after the attribute's OID.
function manufacturerAttributes(der, what) {
  const oid = Buffer.from([0x06, 0x05, 0x67, 0x81, 0x05, 0x02, 0x01]);
  const values = [];
  for (let at = der.indexOf(oid); at >= 0; at = der.indexOf(oid, at + 1)) {
    const length = der[at + oid.length + 1];
    assert.ok(length < 0x80, `${what}: a short attribute`);
    values.push(der.subarray(at + oid.length + 2, at + oid.length + 2 + length).toString('latin1'));
  }
  return values;
}

test('the vendor ID of each real certificate that names a TPM is a case, in the TCG\'s form', () => {
  const ids = new Set(cases.filter((c) => 'id' in c).map((c) => `id:${c.id}`));
  const seen = new Set();
  for (const folder of ['endorsement', 'not-endorsement', 'cloud'])
    for (const file of readdirSync(join(here, folder)).filter((name) => name.endsWith('.der')))
      for (const attribute of manufacturerAttributes(readFileSync(join(here, folder, file)), file)) {
        assert.ok(ids.has(attribute), `${folder}/${file}: ${JSON.stringify(attribute)} is no case's ID`);
        seen.add(attribute);
      }
  // The scan finds the attributes: the ones that the verdicts' tests name.
  for (const id of ['id:53544D20', 'id:49465800', 'id:4E544300', 'id:57454300', 'id:494E5443', 'id:474F4F47'])
    assert.ok(seen.has(id), id);
});
