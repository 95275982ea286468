#!/usr/bin/env bash
# Builds the Rust example with cargo, offline (it uses no crates), and runs it.
source "$(dirname "$0")/../common.sh"
need cargo cargo
need rustc rustc
export CARGO_HOME="${QUORVEL_EXAMPLES_CACHE:-$work/cache}/cargo-home"
export CARGO_TARGET_DIR="$work/target"
QUORVEL_LIB_DIR="$(dirname "$library")"
export QUORVEL_LIB_DIR
# Built from a copy, so that Cargo.lock is written there, not in the tree.
rm -rf "$work/crate" && mkdir "$work/crate"
cp -R "$here/Cargo.toml" "$here/build.rs" "$here/src" "$work/crate/"
cargo build --offline --quiet --manifest-path "$work/crate/Cargo.toml"
run_example "$CARGO_TARGET_DIR/debug/quorvel-notes"
