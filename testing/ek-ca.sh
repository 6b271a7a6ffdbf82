#!/usr/bin/env bash
# Makes a TPM maker's CA of the tests' own in DIR, for swtpm_setup to give a
# software TPM its EK and platform certificates (swtpm_localca), so that the
# chain of those certificates checks against a root that the test made:
#   DIR/root.pem          the root, self-signed
#   DIR/issuercert.pem    the intermediate that signs the TPMs' certificates
#   DIR/setup.conf        swtpm_setup's --config, naming swtpm_localca with
#                         its configuration in DIR (nothing in /var/lib or $HOME)
# NAME goes into the CAs' subjects. A DIR that holds a CA already is kept.
#   ek-ca.sh DIR NAME
set -euo pipefail
dir=${1:?CA folder}
name=${2:?CA name}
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
openssl req -newkey rsa:2048 -nodes -keyout signkey.pem -out intermediate.csr \
  -subj "/CN=$name TPM Intermediate CA" 2>/dev/null
openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -CAcreateserial \
  -out issuercert.pem -days 3650 -extfile "$ca_extensions" 2>/dev/null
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
