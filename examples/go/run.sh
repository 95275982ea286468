#!/usr/bin/env bash
# Builds the Go example with cgo (no module downloads) and runs it.
source "$(dirname "$0")/../common.sh"
need go golang-go
need cc gcc
cache="${QUORVEL_EXAMPLES_CACHE:-$work/cache}/go"
export GOCACHE="$cache/build" GOPATH="$cache/path" GOFLAGS=-buildvcs=false
export GOPROXY=off GOTOOLCHAIN=local CGO_ENABLED=1
CGO_LDFLAGS="-L$(dirname "$library")"
export CGO_CFLAGS="-I$include" CGO_LDFLAGS
(cd "$here" && go vet . && go build -o "$work/notes" .)
run_example "$work/notes"
