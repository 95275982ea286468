#!/usr/bin/env bash
# Runs the Node.js example with the quorvel package of bindings/node,
# installed with npm into the example's scratch folder (koffi from the npm
# registry, through a cache folder in the build tree), on the built library
# (QUORVEL_LIBRARY).
source "$(dirname "$0")/../common.sh"
need node nodejs
need npm npm
export npm_config_cache="${QUORVEL_EXAMPLES_CACHE:-$work/cache}/npm"
project="$work/npm"
mkdir -p "$project"
if ! (cd "$project" && npm install --no-audit --no-fund --install-links "$here/../../bindings/node" \
        >"$work/npm.log" 2>&1); then
    if ! npm ping >/dev/null 2>&1; then
        skip "npm cannot reach its registry to install koffi"
    fi
    cat "$work/npm.log" >&2
    echo "FAILED: npm install bindings/node" >&2
    exit 1
fi
export NODE_PATH="$project/node_modules"
run_example node "$here/notes.js"
