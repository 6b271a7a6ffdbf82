#!/usr/bin/env bash
# Copies the example hosts and the example server out of the tree into DIR,
# as a developer starts from them: beside them the package ostrel-helpers,
# packed from node/ by `npm pack` and installed by `npm install` into
# DIR/node_modules, as an application installs it. Offline: the package
# has no dependencies, so neither step asks a registry.
#   examples/install.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "${1:?folder}"
dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# npm's cache and logs in the scratch folder, not in $HOME.
export npm_config_cache=$scratch/npm npm_config_update_notifier=false npm_config_fund=false \
  npm_config_audit=false
tarball=$(npm pack --offline --silent --pack-destination "$dir" "$here/../node")
cp "$here/host.mjs" "$here/server.mjs" "$here/attest.mjs" "$dir/"
cd "$dir"
npm install --offline --silent --ignore-scripts "./$tarball"
