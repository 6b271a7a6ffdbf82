#!/usr/bin/env bash
# Makes a TPM maker's CA of the tests' own in DIR, for swtpm_setup to give a
# software TPM its EK and platform certificates (swtpm_localca), so that the
# chain of those certificates checks against a root that the test made:
#   DIR/root.pem          the root, self-signed
#   DIR/issuercert.pem    the intermediate that signs the TPMs' certificates
#   DIR/intermediates.pem every intermediate, from that one up to the one
#                         that the root issued
#   DIR/setup.conf        swtpm_setup's --config, naming swtpm_localca with
#                         its configuration in DIR (nothing in /var/lib or $HOME)
# NAME goes into the CAs' subjects. LEVELS (1 by default) is the number of
# intermediates between the root and the TPMs' certificates: above the
# one that signs them, "NAME TPM CA 1" issued it, "NAME TPM CA 2" that one,
# and so on up to the root. A DIR that holds a CA already is kept.
#   ek-ca.sh DIR NAME [LEVELS]
set -euo pipefail
dir=${1:?CA folder}
name=${2:?CA name}
levels=${3:-1}
[ -f "$dir/setup.conf" ] && exit 0
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
cd "$dir"
ca_extensions=$(mktemp)
trap 'rm -f "$ca_extensions"' EXIT
printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$ca_extensions"
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 \
  -subj "/CN=$name TPM Root CA" -addext "basicConstraints=critical,CA:true" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
# From the root down: each CA issues the next, the last the TPMs'.
issuer=root
: >intermediates.pem
for ((level = levels - 1; level >= 0; level--)); do
  if [ "$level" = 0 ]; then
    key=signkey.pem cert=issuercert.pem subject="$name TPM Intermediate CA"
  else
    key=ca-$level.key cert=ca-$level.pem subject="$name TPM CA $level"
  fi
  openssl req -newkey rsa:2048 -nodes -keyout "$key" -out intermediate.csr \
    -subj "/CN=$subject" 2>/dev/null
  openssl x509 -req -in intermediate.csr -CA "$issuer.pem" -CAkey "$issuer.key" \
    -CAcreateserial -out "$cert" -days 3650 -extfile "$ca_extensions" 2>/dev/null
  cat "$cert" intermediates.pem >intermediates.new && mv intermediates.new intermediates.pem
  issuer=${cert%.pem}
done
rm -f intermediate.csr
cat >localca.conf <<CONF
statedir = $dir
signingkey = $dir/signkey.pem
issuercert = $dir/issuercert.pem
certserial = $dir/certserial
CONF
cat >localca.options <<CONF
--platform-manufacturer ostrel-tests
--platform-version 2.1
--platform-model swtpm
CONF
cat >setup.conf <<CONF
create_certs_tool = /usr/bin/swtpm_localca
create_certs_tool_config = $dir/localca.conf
create_certs_tool_options = $dir/localca.options
CONF
