#!/usr/bin/env bash
# Runs the Ruby example (Fiddle) with warnings on.
source "$(dirname "$0")/../common.sh"
need ruby ruby
ruby -e 'require "fiddle/import"' 2>/dev/null || skip "Ruby has no Fiddle"
run_example ruby -w "$here/notes.rb"
