// The package as an ES module: the same functions as the CommonJS entry,
// which holds the one implementation.
import helpers from './index.cjs';

export const { createKey, sign, enroll, activate, certify, displaySize, displaySizes, HelperFailed, installed,
  publicKeyJwk, verifySignature, signJws, dpopProof } = helpers;
