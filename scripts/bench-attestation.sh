#!/usr/bin/env bash
# Key attestation's figures, which scripts/bench.sh prints after its own
# (and which run alone once bench.sh has built build/bench): on a software
# TPM provisioned with EK certificates (swtpm_setup, from a CA of this run's
# own), without and with the owner's storage key persistent,
#  - the TPM commands of each of "enroll", "activate" and "certify", from
#    swtpm's log (off for the timings);
#  - each timed beside tpm2-tools doing the same work: tpm2_createak, and
#    tpm2_activatecredential under its PolicySecret session;
#  - on the modelled discrete TPM (bench/tpm_latency_model.cpp), certify
#    beside its floor: the model's time of the commands that no client can
#    do without (Load for each key, Certify, and CreatePrimary without the
#    persistent storage key), plus a bare process (bench/refusal_bench, a C++ program that reads its input
#    and writes a line); and the same request path with the module in its
#    own process (bench/in_process_device_key), which tells the watched
#    child's share from the module's.
#  - the verifier's startEnrollment, genuine beside hostile chains
#    (bench/verifier_bench.mjs, which runs alone too).
#   bench-attestation.sh BUILD
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=$(cd "${1:-$root/build/bench}" && pwd)
helper=$build/testing/ostrel-device-key
proxy=$build/bench/tpm_latency_proxy
bare=$build/bench/refusal_bench
in_process=$build/bench/in_process_device_key
use_work_dir
[ -n "${OSTREL_BENCH_KEEP:-}" ] && trap - EXIT
tpm=$build/tpm  # where the bench build's helper reaches its TPM
tcti="swtpm:path=$tpm/proxy.sock"
export TPM2TOOLS_TCTI=$tcti

start_proxy() { start_tpm_proxy "$@"; }
trap '[ -n "${proxy_pid:-}" ] && kill "$proxy_pid"; stop_pid_file "$tpm/pid"; rm -rf "$work"' EXIT

# The TPM commands that one run sends, by name, from swtpm's log.
names='0131:CreatePrimary 0153:Create 0157:Load 0165:FlushContext 0173:ReadPublic
  017a:GetCapability 0169:NV_ReadPublic 014e:NV_Read 0176:StartAuthSession 0151:PolicySecret
  0147:ActivateCredential 0148:Certify 0161:ContextLoad 0162:ContextSave 0189:PolicyGetDigest'
commands() {
  : >"$tpm/log"
  "$@" >/dev/null 2>&1 || true
  awk -v names="$names" 'BEGIN { split(names, pairs, /[ \n]+/); for (i in pairs) {
           split(pairs[i], p, ":"); name[toupper(p[1])] = p[2] } }
       /SWTPM_IO_Read: length/ { getline; n++; code = toupper($9 $10); sub(/^0000/, "", code);
           list = list (list ? ", " : "") (code in name ? name[code] : code) }
       END { print n ": " list }' "$tpm/log"
}

# tpm2-tools doing the same work: an AK under the EK (tpm2_createak's own
# rule), and activation under a PolicySecret session of its own. The AK that
# is activated is made here, with a credential of tpm2_makecredential's for
# it (saved contexts last until the TPM's next reset); those that the
# counting and the timing make, by $createak.
tools_credential() {
  createak=(tpm2_createak -Q -C 0x81010001 -c "$work/timed-ak.ctx" -G ecc -g sha256 -s ecdsa
    -u "$work/timed-ak.pub" -n "$work/timed-ak.name")
  tpm2_createak -Q -C 0x81010001 -c "$work/tools-ak.ctx" -G ecc -g sha256 -s ecdsa \
    -u "$work/tools-ak.pub" -n "$work/tools-ak.name"
  tpm2_flushcontext -t
  tpm2_makecredential -Q --tcti none -u "$work/ek.pub" -s "$work/secret" \
    -n "$(xxd -p -c 256 "$work/tools-ak.name")" -o "$work/tools-made" 2>/dev/null
  cat >"$work/tools-activate.sh" <<SCRIPT
set -e
tpm2_startauthsession -Q --policy-session -S "$work/session.ctx"
tpm2_policysecret -Q -S "$work/session.ctx" -c e >/dev/null
tpm2_activatecredential -Q -c "$work/tools-ak.ctx" -C 0x81010001 -i "$work/tools-made" \\
  -o "$work/recovered" -P "session:$work/session.ctx"
tpm2_flushcontext -t
tpm2_flushcontext -s
SCRIPT
}

for setup in derived persistent; do
  case $setup in
  derived) echo "### Key attestation, without a persistent storage key" ;;
  persistent) echo "### Key attestation, with the owner's storage key persistent at 0x81000001" ;;
  esac
  echo
  SWTPM_LOG_LEVEL=20 "$root/testing/swtpm.sh" start "$tpm" --endorsed "$work/ca" bench
  start_proxy
  if [ "$setup" = persistent ]; then
    persist_storage_key "$work/primary.ctx"
  fi
  printf '{"action":"enroll"}' >"$work/enroll.json"
  "$helper" <"$work/enroll.json" >"$work/enrolled.json"
  ak=$(jq -r .attestationKey "$work/enrolled.json")
  key=$(printf '{"action":"create"}' | "$helper" | jq -r .key)
  # A credential of tpm2_makecredential's for the attestation key.
  jq -r .endorsementKey "$work/enrolled.json" | base64 -d >"$work/ek.tpmt"
  { printf "%04x" "$(stat -c %s "$work/ek.tpmt")" | xxd -r -p; cat "$work/ek.tpmt"; } >"$work/ek.pub"
  name=000b$(jq -r .attestationPublic "$work/enrolled.json" | base64 -d | sha256sum | cut -c1-64)
  head -c 32 /dev/urandom >"$work/secret"
  tpm2_makecredential -Q --tcti none -u "$work/ek.pub" -s "$work/secret" -n "$name" \
    -o "$work/made" 2>/dev/null
  blob_size=$((2 + 0x$(xxd -s 8 -l 2 -p "$work/made")))
  blob=$(tail -c +9 "$work/made" | head -c "$blob_size" | base64 -w0)
  secret=$(tail -c +$((9 + blob_size)) "$work/made" | base64 -w0)
  printf '{"action":"activate","attestationKey":"%s","credentialBlob":"%s","encryptedSecret":"%s"}' \
    "$ak" "$blob" "$secret" >"$work/activate.json"
  printf '{"action":"certify","key":"%s","attestationKey":"%s","challenge":"%s"}' \
    "$key" "$ak" "$(head -c 32 /dev/urandom | base64 -w0)" >"$work/certify.json"
  [ "$("$helper" <"$work/activate.json" | jq -r .credential | base64 -d | sha256sum)" = \
    "$(sha256sum <"$work/secret")" ] || { echo "activate did not recover the secret" >&2; exit 1; }

  tools_credential
  echo "TPM commands of one run:"
  for action in enroll activate certify; do
    echo "  ostrel-device-key $action: $(commands "$helper" <"$work/$action.json")"
  done
  echo "  tpm2_createak: $(commands "${createak[@]}")"
  tpm2_flushcontext -t
  tpm2_flushcontext -s
  echo "  tpm2_activatecredential and its session: $(commands sh "$work/tools-activate.sh")"
  echo
  # The timings without swtpm's log.
  SWTPM_LOG_LEVEL='' "$root/testing/swtpm.sh" restart "$tpm"
  start_proxy
  tools_credential
  runs=(-n 'ostrel-device-key enroll' "$helper <$work/enroll.json"
    -n 'tpm2_createak' "${createak[*]} && tpm2_flushcontext -t && tpm2_flushcontext -s"
    -n 'ostrel-device-key activate' "$helper <$work/activate.json"
    -n 'tpm2_activatecredential and its session' "sh $work/tools-activate.sh"
    -n 'ostrel-device-key certify' "$helper <$work/certify.json"
    -n 'in process certify' "$in_process <$work/certify.json"
    -n 'bare process' "$bare <$work/certify.json || true")
  hyperfine --warmup 5 --runs 100 --export-markdown "$work/attest.md" "${runs[@]}" >/dev/null
  echo "On the software TPM:"
  echo
  cat "$work/attest.md"
  echo

  start_proxy discrete
  # Certify's floor, as sign's: the commands that no client can do without,
  # Load for each key and Certify, and CreatePrimary without the persistent
  # storage key. (Its own commands besides are the two flushes, and without
  # the persistent key a Load that the TPM refuses at the handle and a
  # flush of the derived key.)
  case $setup in
  derived) floor=$("$proxy" --sum 131 157 157 148) ;;
  persistent) floor=$("$proxy" --sum 157 157 148) ;;
  esac
  hyperfine --warmup 2 --runs 15 --export-json "$work/model.json" "${runs[@]}" >/dev/null 2>&1
  echo "On the modelled discrete TPM (certify's floor: Load ×2 and Certify$([ "$setup" = derived ] && echo ", CreatePrimary"), ${floor} ms, and a bare process):"
  echo
  echo "| command | mean ms | ± ms |"
  echo "|---|---|---|"
  jq -r '.results[] | [.command, (.mean * 1000 * 10 | round / 10), (.stddev * 1000 * 10 | round / 10)]
    | "| " + (map(tostring) | join(" | ")) + " |"' "$work/model.json"
  jq -r --argjson f "$floor" '(.results[] | select(.command == "bare process") | .mean * 1000) as $b |
    .results[] | select(.command | test("certify")) | (.mean * 1000) as $c |
    "\n\(.command): \($c * 10 | round / 10) ms beside a floor of \(($f + $b) * 10 | round / 10) ms (\($f) + \($b * 100 | round / 100)): \($c / ($f + $b) * 1000 | round / 1000) × the floor"' \
    "$work/model.json"
  echo
  start_proxy
done

# The server's side: the verifier's startEnrollment on a genuine enrollment
# beside hostile chains that a client may send (bench/verifier_bench.mjs).
echo "### The verifier, genuine and hostile enrollments"
echo
node "$root/bench/verifier_bench.mjs"
