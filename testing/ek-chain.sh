#!/usr/bin/env bash
# Writes the intermediates of a CA of ek-ca.sh with three of them (ek-ca.sh
# DIR NAME 3) into the NV of the software TPM that TCTI names, in the TCG's
# range of NV indices for the EK certificate's chain, as makers keep them:
#   0x01c00100  the TPMs' issuer and CA 1, one after the other, then 0xFF
#               padding, as one index of many certificates
#   0x01c00101  defined and never written: it holds none
#   0x01c00102  CA 2 alone, nothing after it, as one index a certificate
#   0x01c00200  bytes that are not a certificate, past the range, which is
#               not the chain's
# The later index is defined first: the TPM lists its indices in order.
# Run again on the same TPM, it undefines the indices that an earlier run
# left and writes them anew, from the CA that DIR holds now.
#   ek-chain.sh TCTI DIR
set -euo pipefail
export TPM2TOOLS_TCTI=${1:?TCTI}
dir=$(cd "${2:?CA folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v out="$work/ca-" '/BEGIN CERT/ { n++ } n { print > (out n ".pem") }' "$dir/intermediates.pem"
for pem in "$work"/ca-*.pem; do openssl x509 -in "$pem" -outform DER -out "${pem%.pem}.der"; done
[ -f "$work/ca-3.der" ] || { echo "$dir has no three intermediates" >&2; exit 1; }
cat "$work/ca-1.der" "$work/ca-2.der" >"$work/0x01c00100"
head -c 77 /dev/zero | tr '\0' '\377' >>"$work/0x01c00100"
cp "$work/ca-3.der" "$work/0x01c00102"
head -c 64 /dev/zero | tr '\0' '\1' >"$work/0x01c00200"
# tpm2_getcap lists the indices as "- 0x1C00101".
for index in $(tpm2_getcap handles-nv-index | sed -n 's/^- //p'); do
  case $((index)) in
  $((0x01c00100)) | $((0x01c00101)) | $((0x01c00102)) | $((0x01c00200)))
    tpm2_nvundefine -C p "$index" ;;
  esac
done
tpm2_nvdefine -C p -s 16 -a 'ppwrite|ppread|ownerread|authread|no_da|platformcreate' \
  0x01c00101 >/dev/null
for index in 0x01c00102 0x01c00100 0x01c00200; do
  tpm2_nvdefine -C p -s "$(stat -c %s "$work/$index")" \
    -a 'ppwrite|ppread|ownerread|authread|no_da|platformcreate' "$index" >/dev/null
  tpm2_nvwrite -C p -i "$work/$index" "$index"
done
