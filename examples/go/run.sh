#!/usr/bin/env bash
# Builds the Go example with cgo (no module downloads) and runs it.
source "$(dirname "$0")/../common.sh"
need go golang-go
need cc gcc
cache="${QUORVEL_EXAMPLES_CACHE:-$work/cache}/go"
export GOCACHE="$cache/build" GOPATH="$cache/path" GOFLAGS=-buildvcs=false
export GOPROXY=off GOTOOLCHAIN=local CGO_ENABLED=1
need pkg-config pkg-config
# The program's own cgo line asks pkg-config for quorvel: a quorvel.pc for
# the library and header under test, as the installed one names them.
mkdir -p "$work/pkgconfig"
cat >"$work/pkgconfig/quorvel.pc" <<PC
Name: quorvel
Description: the library under test
Version: 0
Cflags: -I$include
Libs: -L$(dirname "$library") -lquorvel
PC
export PKG_CONFIG_PATH="$work/pkgconfig"
(cd "$here" && go vet . && go build -o "$work/notes" .)
run_example "$work/notes"
