#!/usr/bin/env bash
# Runs the Python example with the ctypes binding of bindings/python.
source "$(dirname "$0")/../common.sh"
need python3 python3
export PYTHONPATH="$here/../../bindings/python" PYTHONDONTWRITEBYTECODE=1
run_example python3 "$here/notes.py"
