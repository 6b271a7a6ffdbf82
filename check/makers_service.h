// Where a server asks for an EK certificate that the TPM does not keep: the
// service of the TPM's maker, as the Node.js package's completeEnrollment
// asks it (node/completion.cjs holds the same rules, and its tests the
// same known answers).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrel::check {

struct MakersService {
  std::string name{};                  // "Intel's EK certificate service"
  std::vector<std::string> addresses;  // each form, in the order that a server asks them
};

// The service of the maker that enroll's `manufacturer` names ("INTC",
// "AMD") for the EK `endorsementKey` (TPMT_PUBLIC); none for a maker without
// one, or a public area that is not an RSA or ECC key.
//
// - Intel's: https://ekop.intel.com/ekcertservice/ and SHA-256 of the RSA
//   modulus and the exponent's 3 bytes (01 00 01; none for another
//   exponent), or of the ECC point's X and Y, in base64 with the URL-safe
//   alphabet, "=" as %3D (tpm2-tools' tpm2_getekcertificate).
// - AMD's: https://ftpm.amd.com/pki/aia/ and SHA-256 of 00 00 22 22, the
//   exponent's 4 bytes and the modulus (ECC: 00 00 44 44, X, Y): its first
//   16 bytes in lower-case hex, the same in upper case, its first 8 bytes
//   (the forms that public sources give; none is confirmed yet).
std::optional<MakersService> makersService(const std::string& manufacturer,
                                           std::span<const std::uint8_t> endorsementKey);

}  // namespace ostrel::check
