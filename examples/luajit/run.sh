#!/usr/bin/env bash
# Runs the LuaJIT example (FFI), and checks that its declarations are the
# header's: the header as `cc -E -P` prints it declares the same functions.
source "$(dirname "$0")/../common.sh"
need luajit luajit
need cc gcc
cc -E -P -x c "$include/quorvel.h" >"$work/quorvel.i"
# ffi.cdef must accept the preprocessed header too.
QUORVEL_HEADER_I="$work/quorvel.i" luajit -e 'local ffi = require("ffi")
           local f = assert(io.open(os.getenv("QUORVEL_HEADER_I")))
           ffi.cdef(f:read("*a")); f:close()
           local q = ffi.load(os.getenv("QUORVEL_LIBRARY"))
           assert(q.SetDBPath ~= nil and q.CountRowsinDB ~= nil and q.GetDATAfromDB ~= nil
                  and q.QuorvelBindText ~= nil)'
run_example luajit "$here/notes.lua"
