'use strict';
// The ROCA fingerprint (CVE-2017-15361; Nemec, Sýs, Švenda, Klinec and
// Matyáš, "The Return of Coppersmith's Attack", ACM CCS 2017). Infineon's
// RSA key generation of about 2012 to 2017, in its TPMs' firmware among
// others, made primes of the form k·M + (65537^a mod M), M the product of
// the small primes below; such a modulus can be factored. The published
// test tells one from any other: for each small prime p, the modulus mod p
// lies in the subgroup that 65537 generates mod p. A random modulus passes
// it with a chance of about 2^-28 (the product over the primes of the
// subgroup's share of the residues).
//
// Written here: no package on npm does exactly this test without a tree of
// dependencies, and it is a few lines over BigInt.

// The primes of the published test, 2 to 167.
const PRIMES = [2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97,
  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167];

// For each prime, the residues of the subgroup that 65537 generates.
const SUBGROUPS = PRIMES.map((p) => {
  const residues = new Set();
  for (let r = 1; !residues.has(r); r = (r * (65537 % p)) % p) residues.add(r);
  return residues;
});

// The product of the primes, so that one BigInt division gives every
// residue.
const PRODUCT = PRIMES.reduce((a, p) => a * BigInt(p), 1n);

// Whether the RSA modulus `modulus` (big-endian bytes) has the fingerprint.
function hasRocaFingerprint(modulus) {
  if (modulus.length === 0) return false;
  const n = BigInt(`0x${Buffer.from(modulus).toString('hex')}`) % PRODUCT;
  return PRIMES.every((p, i) => SUBGROUPS[i].has(Number(n % BigInt(p))));
}

module.exports = { hasRocaFingerprint };
