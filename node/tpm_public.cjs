'use strict';
// A TPM object's public area (TPMT_PUBLIC) of an RSA or ECC key, read
// whole, with every field bounded: for the verifier (attestation.cjs) and
// for the makers' services that an EK is looked up at (completion.cjs).
// Read here rather than by a library because none on npm is kept for
// exactly this structure with bounds checked on every field.
const { AttestationFailed } = require('./failure.cjs');

const ALG_RSA = 0x0001;
const ALG_NULL = 0x0010;
const ALG_ECDAA = 0x001a;
const ALG_ECC = 0x0023;

// Big-endian fields of a TPM structure; any read past the end refuses.
class Reader {
  constructor(bytes, what) {
    this.bytes = bytes;
    this.at = 0;
    this.what = what;
  }
  take(n) {
    if (this.at + n > this.bytes.length) throw new AttestationFailed(`${this.what} is truncated`);
    const out = this.bytes.subarray(this.at, this.at + n);
    this.at += n;
    return out;
  }
  u8() { return this.take(1)[0]; }
  u16() { return this.take(2).readUInt16BE(0); }
  u32() { return this.take(4).readUInt32BE(0); }
  sized() { return this.take(this.u16()); }
  end() {
    if (this.at !== this.bytes.length) throw new AttestationFailed(`${this.what} has bytes after it`);
  }
}

// TPMT_SYM_DEF_OBJECT: the algorithm, and its key size and mode unless null.
function symmetric(r) {
  const algorithm = r.u16();
  if (algorithm === ALG_NULL) return { algorithm };
  return { algorithm, keyBits: r.u16(), mode: r.u16() };
}

// A TPMT_*_SCHEME: the scheme, and its hash (and ECDAA's count) unless null.
function scheme(r) {
  const id = r.u16();
  if (id === ALG_NULL) return { scheme: id };
  const hash = r.u16();
  if (id === ALG_ECDAA) r.u16();
  return { scheme: id, hash };
}

// The fields of `bytes`, a TPMT_PUBLIC of an RSA or ECC key and nothing
// after it: { bytes, type, nameAlg, attributes, authPolicy, symmetric,
// scheme } and, for RSA, { keyBits, exponent, modulus } (the exponent as
// written, 0 for 65537), for ECC { curve, kdf, x, y }. Throws
// AttestationFailed, naming `what`, for anything else.
function publicAreaOf(bytes, what) {
  const r = new Reader(bytes, what);
  const area = { bytes, type: r.u16(), nameAlg: r.u16(), attributes: r.u32(), authPolicy: r.sized() };
  if (area.type === ALG_RSA) {
    area.symmetric = symmetric(r);
    area.scheme = scheme(r);
    area.keyBits = r.u16();
    area.exponent = r.u32();
    area.modulus = r.sized();
  } else if (area.type === ALG_ECC) {
    area.symmetric = symmetric(r);
    area.scheme = scheme(r);
    area.curve = r.u16();
    area.kdf = scheme(r);
    area.x = r.sized();
    area.y = r.sized();
  } else {
    throw new AttestationFailed(`${what} is neither an RSA nor an ECC key`);
  }
  r.end();
  return area;
}

// An RSA key's public exponent: its area's, where 0 stands for 65537.
function exponentOf(area) { return area.exponent === 0 ? 65537 : area.exponent; }

module.exports = { ALG_ECC, ALG_NULL, ALG_RSA, Reader, exponentOf, publicAreaOf };
