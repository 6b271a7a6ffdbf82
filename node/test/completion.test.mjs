// completeEnrollment: what a TPM lacks, fetched by the server. The makers'
// addresses against known answers, each form of an answer, the chase up
// the caIssuers and its bounds, with a fetch of the test's own and with
// Node's fetch against an HTTP server of the test's own on 127.0.0.1.
// Certificates are the test's own, made with openssl.
//   node --test completion.test.mjs   (openssl on PATH)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { completeEnrollment } from '../attestation.mjs';
import completion from '../completion.cjs';
import { wakeRoomMs } from './time_bounds.mjs';

const { MAX_ANSWER, FETCH_MS, MAX_FETCHES, TOTAL_MS } = completion;

// A real Intel RSA EK's public area (TPM2B_PUBLIC) and the address of its
// certificate at Intel's service, from tpm2-tools' own test of
// tpm2_getekcertificate (test/integration/tests/getekcertificate.sh); and
// that test's ECC EK, whose address github.com/loicsikidi/attest's tests
// give.
const intelRsa = Buffer.from(
  '013a0001000b000300b20020837197674484b3f81a90cc8d46a5d724fd52d76e06520b64f2a1da1b331469aa0006008000430010' +
  '0800000000000100c320e2f244a8601aacf3e01d26c665249935562de1da197e9e7f076c469613cfb653e98ec2c386fc1d133f2c8c' +
  '6cc338b732f0b208bd838a877a3e5bbc3e1d4084e835c7c8906a1c05b4d2d30fdbebc1dbad950fa6b165bd4b6a864603146164c0c4' +
  'f59d489011ef1f928deea6e90061f3d375e5646273151ef622252098be1a4ab01dc0a12227c609fdaceb115af408d4693a6f499197' +
  '74695b0c12bc18a1ff7120a7337b2fb5f1951d8bb7f094d5b554c11c9523b30729fe64787d0a13b9e630488dab4dfd86634a5270ec' +
  '72fcc5a44dc679a8f32938dd8197e29dae839f5b4ca0f5de27c9522c23c54e1c2ce57859525118bd4470b18180eef78ae4267bcd',
  'hex').subarray(2);
const intelEcc = Buffer.from(
  '007a0023000b000300b20020837197674484b3f81a90cc8d46a5d724fd52d76e06520b64f2a1da1b331469aa0006008000430010' +
  '0003001000206d8e7630ee5d11e566e80299bfb9e43cec8c44f70bc8ad81b50f690a3deb7498002021a536c8fef7482313d7f4517f' +
  '11c9f2b4cd424cbc8fe9094b89566851fe0853', 'hex').subarray(2);

// --- Certificates of the test's own.

const work = mkdtempSync(join(tmpdir(), 'ostrel-completion-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const openssl = (...args) => execFileSync('openssl', args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });

let made = 0;
// A certificate of `subject` (a CA's unless `ca` is false) on a new P-256
// key, self-signed or issued by `issuer` ({ cert, key } files), naming
// `aia` as its caIssuers, on the key of `sameKey` if given: { cert, key,
// der, pem }.
function certificate(subject, { issuer, aia = [], ca = true, sameKey } = {}) {
  const name = `c${++made}`;
  if (sameKey) writeFileSync(join(work, `${name}.key`), readFileSync(join(work, sameKey.key)));
  else openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', `${name}.key`);
  const ext = [
    ca ? 'basicConstraints=critical,CA:TRUE' : 'basicConstraints=critical,CA:FALSE',
    'subjectKeyIdentifier=hash',
    ...(issuer ? ['authorityKeyIdentifier=keyid'] : []),
    ...(aia.length ? [`authorityInfoAccess=${aia.map((u) => `caIssuers;URI:${u}`).join(',')}`] : []),
  ];
  writeFileSync(join(work, `${name}.ext`), `[v3]\n${ext.join('\n')}\n`);
  openssl('req', '-new', '-key', `${name}.key`, '-subj', subject, '-out', `${name}.csr`);
  const signer = issuer ? ['-CA', issuer.cert, '-CAkey', issuer.key, '-set_serial', String(made)]
    : ['-signkey', `${name}.key`];
  openssl('x509', '-req', '-in', `${name}.csr`, ...signer, '-days', '3650', '-extfile', `${name}.ext`,
    '-extensions', 'v3', '-outform', 'DER', '-out', `${name}.der`);
  openssl('x509', '-inform', 'DER', '-in', `${name}.der`, '-out', `${name}.pem`);
  return { cert: `${name}.pem`, key: `${name}.key`, der: readFileSync(join(work, `${name}.der`)),
    pem: readFileSync(join(work, `${name}.pem`), 'latin1') };
}

// PKCS#7 certs-only of `certs`, DER or PEM.
function pkcs7(certs, form = 'DER') {
  const out = `p7-${++made}`;
  openssl('crl2pkcs7', '-nocrl', ...certs.flatMap((c) => ['-certfile', c.cert]), '-outform', form, '-out', out);
  return readFileSync(join(work, out));
}

const der = (value) => Buffer.from(value instanceof X509Certificate ? value.raw : value);

// A chain as the makers' are: a root, two intermediates, an EK certificate,
// each naming its issuer at `base` + its name.
function chain(base) {
  const root = certificate('/CN=Test TPM Root');
  const upper = certificate('/CN=Test TPM Intermediate A', { issuer: root, aia: [`${base}root.cer`] });
  const lower = certificate('/CN=Test TPM Intermediate B', { issuer: upper, aia: [`${base}a.p7b`] });
  const ek = certificate('/CN=Test EK', { issuer: lower, aia: [`${base}b.crt`], ca: false });
  return { root, upper, lower, ek };
}

// A fetch of the test's own over `answers` (address: body, or a function of
// the init that gives a Response), recording each address asked.
function fetchOf(answers) {
  const asked = [];
  const fetch = async (url, init) => {
    asked.push(url);
    const answer = answers[url];
    if (typeof answer === 'function') return answer(init);
    return answer === undefined ? new Response('not here', { status: 404 }) : new Response(answer);
  };
  return { fetch, asked };
}

const enrollmentOf = (more) => ({ attestationPublic: Buffer.alloc(0), endorsementKey: intelRsa,
  endorsementCertificate: null, endorsementChain: [], manufacturer: 'INTC', ...more });

// --- The makers' addresses.

test('Intel\'s address of an EK certificate is the known one, and its JSON answer fills the certificate', async () => {
  const ek = certificate('/CN=Intel EK', { ca: false });
  const base64url = ek.der.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=/g, '%3D');
  const cases = [
    ['RSA', intelRsa, 'https://ekop.intel.com/ekcertservice/WVEG2rRwkQ7m3RpXlUphgo6Y2HLxl18h6ZZkkOAdnBE%3D'],
    ['ECC', intelEcc, 'https://ekop.intel.com/ekcertservice/eXT1X6I9wqIMOXll9LoXf0adQelkeaBccmoYU8Kth8o%3D'],
  ];
  for (const [what, endorsementKey, address] of cases) {
    const { fetch, asked } = fetchOf({
      [address]: JSON.stringify({ pubhash: address.split('/').pop(), certificate: base64url }) });
    const completed = await completeEnrollment(enrollmentOf({ endorsementKey }), { fetch });
    assert.deepEqual(asked, [address], what);
    assert.deepEqual(der(completed.endorsementCertificate), ek.der, what);
  }
});

test('AMD\'s service is asked in each documented form in turn, until one answers', async () => {
  // The digest of the form that tpm2-tools documents, read off the public
  // area by the test: 00 00 22 22, the exponent's 4 bytes, the modulus.
  const modulus = intelRsa.subarray(intelRsa.length - 256);
  const digest = createHash('sha256').update(Buffer.from('0000222200010001', 'hex')).update(modulus).digest('hex');
  const forms = [digest.slice(0, 32), digest.slice(0, 32).toUpperCase(), digest.slice(0, 16)]
    .map((form) => `https://ftpm.amd.com/pki/aia/${form}`);
  const ek = certificate('/CN=AMD EK', { ca: false });
  for (let answering = 0; answering <= forms.length; ++answering) {
    const { fetch, asked } = fetchOf(answering < forms.length ? { [forms[answering]]: ek.der } : {});
    const completed = await completeEnrollment(enrollmentOf({ manufacturer: 'AMD' }), { fetch });
    assert.deepEqual(asked, forms.slice(0, answering + 1), `answered at ${answering}`);
    assert.deepEqual(completed.endorsementCertificate && der(completed.endorsementCertificate),
      answering < forms.length ? ek.der : null);
  }
});

test('no service is asked for a maker without one, a certificate the TPM keeps, or an EK that is not one', async () => {
  const ek = certificate('/CN=Kept EK', { ca: false });
  for (const [what, more] of [
    ['a maker without a service', { manufacturer: 'IFX' }],
    ['no maker', { manufacturer: undefined }],
    ['a certificate the TPM keeps', { endorsementCertificate: ek.der }],
    ['an EK cut short', { endorsementKey: intelRsa.subarray(0, 40) }],
    ['an EK with bytes after it', { endorsementKey: Buffer.concat([intelRsa, Buffer.from([0])]) }],
    ['an EK of another type', { endorsementKey: Buffer.concat([Buffer.from([0x00, 0x08]), intelRsa.subarray(2)]) }],
  ]) {
    const { fetch, asked } = fetchOf({});
    const enrollment = enrollmentOf(more);
    const completed = await completeEnrollment(enrollment, { fetch });
    assert.deepEqual(asked, [], what);
    assert.deepEqual(completed, enrollment, what);
    assert.notEqual(completed, enrollment, `${what}: a copy`);
  }
});

// --- What an answer may be.

test('an answer is DER, PEM or PKCS#7 certs-only, or else nothing', async () => {
  const [address] = completion.endorsementCertificateAddresses(intelRsa, 'AMD');
  const ek = certificate('/CN=Any EK', { ca: false });
  const other = certificate('/CN=Other', { ca: false });
  const taken = [
    ['DER', ek.der],
    ['PEM', ek.pem],
    ['PEM with text around it', `Subject: CN=Any EK\n${ek.pem}\ntrailer\n`],
    ['PKCS#7 DER', pkcs7([ek])],
    ['PKCS#7 PEM', pkcs7([ek], 'PEM')],
    ['PKCS#7 DER of two, the first taken', pkcs7([ek, other])],
    ['MAX_ANSWER bytes', Buffer.concat([Buffer.from(ek.pem), Buffer.alloc(MAX_ANSWER - ek.pem.length, 0x20)])],
  ];
  const refused = [
    ['not a certificate', 'hello'],
    ['DER with a byte after it', Buffer.concat([ek.der, Buffer.from([0])])],
    ['DER cut short', ek.der.subarray(0, ek.der.length - 1)],
    ['one byte past MAX_ANSWER', Buffer.concat([Buffer.from(ek.pem), Buffer.alloc(MAX_ANSWER + 1 - ek.pem.length, 0x20)])],
    ['PKCS#7 of nothing', Buffer.from('3023' + '06092a864886f70d010702' + 'a016' + '3014020101310030' +
      '0b06092a864886f70d010701' + 'a0003100', 'hex')],
  ];
  for (const [what, body, expected] of [...taken.map(([w, b]) => [w, b, ek.der]), ...refused.map(([w, b]) => [w, b, null])]) {
    const { fetch } = fetchOf({ [address]: body });
    const completed = await completeEnrollment(enrollmentOf({ manufacturer: 'AMD' }), { fetch });
    assert.deepEqual(completed.endorsementCertificate && der(completed.endorsementCertificate), expected, what);
  }
});

test('Intel\'s answer is its JSON; one without a certificate in it is nothing', async () => {
  const [address] = completion.endorsementCertificateAddresses(intelRsa, 'INTC');
  const ek = certificate('/CN=Intel EK 2', { ca: false });
  const url64 = ek.der.toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
  for (const [what, body, expected] of [
    ['padding escaped', JSON.stringify({ pubhash: 'x', certificate: url64.replace(/=/g, '%3D') }), ek.der],
    ['padding as it is', JSON.stringify({ pubhash: 'x', certificate: url64 }), ek.der],
    ['DER, not JSON', ek.der, ek.der],
    ['no certificate', JSON.stringify({ pubhash: 'x' }), null],
    ['a certificate of another type', JSON.stringify({ certificate: 7 }), null],
    ['not base64', JSON.stringify({ certificate: 'MII*' }), null],
    ['a bad escape', JSON.stringify({ certificate: '%E0%A4%A' }), null],
    ['a 500', () => new Response('{}', { status: 500 }), null],
  ]) {
    const { fetch } = fetchOf({ [address]: body });
    const completed = await completeEnrollment(enrollmentOf(), { fetch });
    assert.deepEqual(completed.endorsementCertificate && der(completed.endorsementCertificate), expected, what);
  }
});

// --- The chase up the caIssuers.

test('the chain is extended by the caIssuers up to the roots, from the certificate fetched or kept', async () => {
  const base = 'http://issuers.test/';
  const { root, upper, lower, ek } = chain(base);
  const answers = { [`${base}root.cer`]: root.der, [`${base}a.p7b`]: pkcs7([upper]), [`${base}b.crt`]: lower.pem };
  const roots = [root.der];
  const cases = [
    // Kept by the TPM, with nothing of its chain: both intermediates.
    ['kept', { endorsementCertificate: ek.der }, [lower.der, upper.der], [`${base}b.crt`, `${base}a.p7b`]],
    // With the lower one kept: the upper one alone.
    ['the lower kept', { endorsementCertificate: ek.pem, endorsementChain: [lower.der] }, [lower.der, upper.der],
      [`${base}a.p7b`]],
    // Fetched from the maker's service, then its issuers.
    ['fetched', {}, [lower.der, upper.der],
      ['https://ekop.intel.com/ekcertservice/WVEG2rRwkQ7m3RpXlUphgo6Y2HLxl18h6ZZkkOAdnBE%3D', `${base}b.crt`,
        `${base}a.p7b`]],
  ];
  for (const [what, more, expected, asked] of cases) {
    const { fetch, asked: got } = fetchOf({ ...answers,
      'https://ekop.intel.com/ekcertservice/WVEG2rRwkQ7m3RpXlUphgo6Y2HLxl18h6ZZkkOAdnBE%3D': ek.der });
    const completed = await completeEnrollment(enrollmentOf(more), { fetch, roots });
    assert.deepEqual(completed.endorsementChain.map(der), expected, what);
    assert.deepEqual(got, asked, what);
  }
  // Without roots that end it, up to the self-signed root.
  const { fetch } = fetchOf(answers);
  const toTheTop = await completeEnrollment(enrollmentOf({ endorsementCertificate: ek.der }), { fetch, roots: [] });
  assert.deepEqual(toTheTop.endorsementChain.map(der), [lower.der, upper.der, root.der]);
  // A chain that ends at an issuer that no address answers for: what was had.
  const { fetch: partial } = fetchOf({ [`${base}b.crt`]: lower.der });
  const cut = await completeEnrollment(enrollmentOf({ endorsementCertificate: ek.der }), { fetch: partial, roots });
  assert.deepEqual(cut.endorsementChain.map(der), [lower.der]);
});

test('the chase neither loops nor asks an address twice, nor goes past 8 fetches', async () => {
  const base = 'http://loop.test/';
  // Y issued by X and X by Y (on Y's key), each naming the other as its
  // issuer, X twice.
  const seed = certificate('/CN=Y');
  const x = certificate('/CN=X', { issuer: seed, aia: [`${base}y`, `${base}y`] });
  const y = certificate('/CN=Y', { issuer: x, aia: [`${base}x`], sameKey: seed });
  const ek = certificate('/CN=Looping EK', { issuer: seed, aia: [`${base}y`], ca: false });
  const { fetch, asked } = fetchOf({ [`${base}y`]: y.der, [`${base}x`]: x.der });
  const looped = await completeEnrollment(enrollmentOf({ endorsementCertificate: ek.der }), { fetch, roots: [] });
  assert.deepEqual(looped.endorsementChain.map(der), [y.der, x.der]);
  assert.deepEqual(asked, [`${base}y`, `${base}x`]);

  // A chain of 10 issuers, each at its own address: MAX_FETCHES asked.
  const long = 'http://long.test/';
  let top = certificate('/CN=Long 0');
  const issuers = [top];
  for (let i = 1; i <= 10; ++i) issuers.push(top = certificate(`/CN=Long ${i}`, { issuer: top, aia: [`${long}${i - 1}`] }));
  const leaf = certificate('/CN=Long EK', { issuer: top, aia: [`${long}10`], ca: false });
  const answers = Object.fromEntries(issuers.map((c, i) => [`${long}${i}`, c.der]));
  const { fetch: longFetch, asked: longAsked } = fetchOf(answers);
  const cut = await completeEnrollment(enrollmentOf({ endorsementCertificate: leaf.der }),
    { fetch: longFetch, roots: [] });
  assert.equal(longAsked.length, MAX_FETCHES);
  assert.deepEqual(cut.endorsementChain.map(der), issuers.slice(-MAX_FETCHES).reverse().map((c) => c.der));
});

test('only http and https are fetched', async () => {
  const ek = certificate('/CN=Schemes EK', {
    issuer: certificate('/CN=Schemes CA'),
    aia: ['ldap://ldap.test/cn=ca', 'file:///etc/passwd', 'mailto:ca@ca.test', 'ftp://ftp.test/ca.crt', 'no-scheme',
      'https://ca.test/ca.crt'], ca: false });
  const { fetch, asked } = fetchOf({});
  await completeEnrollment(enrollmentOf({ endorsementCertificate: ek.der }), { fetch, roots: [] });
  assert.deepEqual(asked, ['https://ca.test/ca.crt']);
});

// --- Time.

test('a fetch that does not answer is aborted by its signal after 5 s, and the call goes on', async () => {
  const [first, second] = completion.endorsementCertificateAddresses(intelRsa, 'AMD');
  const ek = certificate('/CN=Late EK', { ca: false });
  let signal;
  const { fetch, asked } = fetchOf({
    [first]: (init) => { signal = init.signal; return new Promise(() => {}); },  // heeds nothing
    [second]: ek.der,
  });
  const start = performance.now();
  const completed = await completeEnrollment(enrollmentOf({ manufacturer: 'AMD' }), { fetch });
  const took = performance.now() - start;
  assert.ok(signal.aborted);
  assert.ok(took >= FETCH_MS && took < FETCH_MS + wakeRoomMs, `${took} ms`);
  assert.deepEqual(asked, [first, second]);
  assert.deepEqual(der(completed.endorsementCertificate), ek.der);
});

test('the whole call ends within 15 s, the fetch under way aborted then', async () => {
  const base = 'http://slow.test/';
  let top = certificate('/CN=Slow 0');
  const issuers = [top];
  for (let i = 1; i <= 5; ++i) issuers.push(top = certificate(`/CN=Slow ${i}`, { issuer: top, aia: [`${base}${i - 1}`] }));
  const leaf = certificate('/CN=Slow EK', { issuer: top, aia: [`${base}5`], ca: false });
  // Each answer after 4.5 s, within a fetch's 5 s: three fit in 15 s, and the
  // fourth is cut at what is left.
  const signals = [];
  const answers = Object.fromEntries(issuers.map((c, i) => [`${base}${i}`, (init) => {
    signals.push(init.signal);
    return new Promise((resolve) => setTimeout(() => resolve(new Response(c.der)), 4500));
  }]));
  const { fetch } = fetchOf(answers);
  const start = performance.now();
  const completed = await completeEnrollment(enrollmentOf({ endorsementCertificate: leaf.der }),
    { fetch, roots: [] });
  const took = performance.now() - start;
  assert.ok(took >= TOTAL_MS && took < TOTAL_MS + wakeRoomMs, `${took} ms`);
  assert.deepEqual(completed.endorsementChain.map(der), [issuers[5].der, issuers[4].der, issuers[3].der]);
  assert.equal(signals.length, 4);
  assert.deepEqual(signals.map((s) => s.aborted), [false, false, false, true]);
});

// --- Node's fetch against a server on 127.0.0.1.

test('with Node\'s fetch and a server on 127.0.0.1: the service, the chain, a 404, an answer too long', async (t) => {
  const served = new Map();
  const server = createServer((request, response) => {
    const body = served.get(request.url);
    if (body === undefined) { response.writeHead(404).end(); return; }
    if (typeof body === 'function') { body(response); return; }
    response.writeHead(200, { 'content-type': 'application/octet-stream' }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const base = `http://127.0.0.1:${server.address().port}/`;
  const { root, upper, lower, ek } = chain(base);
  served.set('/b.crt', lower.pem);
  served.set('/a.p7b', pkcs7([upper]));
  served.set('/root.cer', root.der);
  const [intel] = completion.endorsementCertificateAddresses(intelRsa, 'INTC');
  const service = new URL(intel);
  served.set(service.pathname, JSON.stringify({ certificate: ek.der.toString('base64url') }));
  // Intel's service is this server.
  const asked = [];
  const toHere = (url, init) => {
    asked.push(url);
    return fetch(url.replace(`${service.origin}/`, base), init);
  };
  const completed = await completeEnrollment(enrollmentOf(), { fetch: toHere, roots: [root.der] });
  assert.deepEqual(der(completed.endorsementCertificate), ek.der);
  assert.deepEqual(completed.endorsementChain.map(der), [lower.der, upper.der]);
  assert.deepEqual(asked, [intel, `${base}b.crt`, `${base}a.p7b`]);

  // A 404 for the lower issuer: the chain as far as it got, no error.
  served.delete('/b.crt');
  const unserved = await completeEnrollment(enrollmentOf(), { fetch: toHere, roots: [root.der] });
  assert.deepEqual(der(unserved.endorsementCertificate), ek.der);
  assert.deepEqual(unserved.endorsementChain, []);

  // An answer that goes on past 64 KiB, without a length: nothing.
  served.set('/b.crt', (response) => {
    response.writeHead(200);
    response.write(lower.pem);
    response.end(Buffer.alloc(MAX_ANSWER, 0x20));
  });
  const long = await completeEnrollment(enrollmentOf(), { fetch: toHere, roots: [root.der] });
  assert.deepEqual(long.endorsementChain, []);
  // The same with its length said first.
  served.set('/b.crt', (response) => {
    response.writeHead(200, { 'content-length': String(MAX_ANSWER + 1) });
    response.end(Buffer.concat([Buffer.from(lower.pem), Buffer.alloc(MAX_ANSWER + 1 - lower.pem.length, 0x20)]));
  });
  const declared = await completeEnrollment(enrollmentOf(), { fetch: toHere, roots: [root.der] });
  assert.deepEqual(declared.endorsementChain, []);
});

test('arguments that are not an enrollment or a fetch are a TypeError', async () => {
  await assert.rejects(completeEnrollment(null), TypeError);
  await assert.rejects(completeEnrollment('x'), TypeError);
  await assert.rejects(completeEnrollment(enrollmentOf(), { fetch: 'fetch' }), TypeError);
});
