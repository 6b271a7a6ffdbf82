'use strict';
// The TPM makers' CA certificates that the package carries: the PEM files
// of its folder tpm-makers, one certificate a file, roots/ (the anchors)
// and intermediates/ (which build paths, never anchors), as
// scripts/refresh-tpm-makers.mjs makes them from the makers' published
// sets (the project's tpm-makers is a link to it, for the check command).
// npm pack puts the files in the tarball; the system's packages install
// them once, in /usr/share/ostrel/tpm-makers, and the package's folder is
// a link there.
const fs = require('node:fs');
const path = require('node:path');
const { certificateOf } = require('./certificates.cjs');

const folder = path.join(__dirname, 'tpm-makers');

function load(part) {
  const where = path.join(folder, part);
  let names;
  try {
    names = fs.readdirSync(where).filter((name) => name.endsWith('.pem')).sort();
  } catch (e) {
    throw new Error(`the TPM makers' certificates are not in ${where}: ${e.message}`);
  }
  return Object.freeze(names.map((name) => {
    const file = path.join(where, name);
    try {
      return certificateOf(fs.readFileSync(file), name);
    } catch (e) {
      throw new Error(`${file}: ${e.reason ?? e.message}`);
    }
  }));
}

const tpmMakers = load('roots');
const tpmMakerIntermediates = load('intermediates');

module.exports = { tpmMakers, tpmMakerIntermediates, folder };
