#!/usr/bin/env bash
# Runs the Node.js example with koffi from the npm registry, installed once
# into a cache folder in the build tree.
source "$(dirname "$0")/../common.sh"
need node nodejs
need npm npm
modules="${QUORVEL_EXAMPLES_CACHE:-$work/cache}/npm"
if [ ! -f "$modules/node_modules/koffi/package.json" ]; then
    mkdir -p "$modules"
    if ! npm install --prefix "$modules" --no-audit --no-fund --no-save koffi@2 >"$work/npm.log" 2>&1; then
        if ! npm ping >/dev/null 2>&1; then
            skip "npm cannot reach its registry to install koffi"
        fi
        cat "$work/npm.log" >&2
        echo "FAILED: npm install koffi" >&2
        exit 1
    fi
fi
export NODE_PATH="$modules/node_modules"
run_example node "$here/notes.js"
