#!/usr/bin/env bash
# Compiles a translation unit that includes quorvel.h and calls every
# function it declares, in each C and C++ mode a host may use, with
# warnings as errors.  The unit is written from the header's own
# declarations, so a function added to the header is called too.
#
#   check-header.sh INCLUDE_DIR [--link LIBRARY] CC CXX [CC CXX]...
#
# Each CC CXX pair is one toolchain; one that is not installed is skipped
# with a note.  With --link, the units of the first toolchain are also
# linked against LIBRARY, which proves the C++ declarations have C linkage.
set -euo pipefail
include="$(cd "$1" && pwd)"
shift
library=""
if [ "${1:-}" = "--link" ]; then
    library="$2"
    shift 2
fi
header="$include/quorvel.h"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# QUORVEL_API <result> <name>(<parameters>);  ->  a call with a text for
# each parameter, its result used.
declarations="$(sed -n 's/^QUORVEL_API \(.*[ *]\)\([A-Za-z_][A-Za-z0-9_]*\)(\(.*\));$/\1|\2|\3/p' "$header")"
if [ -z "$declarations" ]; then
    echo "no function declarations found in $header" >&2
    exit 1
fi
{
    echo '#include "quorvel.h"'
    echo
    echo '/* The widths the header promises every host. */'
    echo 'typedef char quorvel_bool_is_one_byte[sizeof(bool) == 1 ? 1 : -1];'
    echo 'typedef char quorvel_count_is_64_bits[sizeof(int64_t) == 8 ? 1 : -1];'
    echo
    echo 'int quorvel_call_every_function(void);'
    echo 'int quorvel_call_every_function(void)'
    echo '{'
    echo '    int used = 0;'
    n=0
    while IFS='|' read -r result name parameters; do
        arguments=""
        if [ "$parameters" != "void" ]; then
            count="$(awk -F, '{ print NF }' <<<"$parameters")"
            for ((i = 0; i < count; i++)); do
                arguments="${arguments:+$arguments, }\"SELECT 1;\""
            done
        fi
        echo "    {"
        echo "        ${result% } result$n = $name($arguments);"
        echo "        used += result$n ? 1 : 0;"
        echo "    }"
        n=$((n + 1))
    done <<<"$declarations"
    echo '    return used;'
    echo '}'
    echo
    echo 'int main(void)'
    echo '{'
    echo '    return quorvel_call_every_function() >= 0 ? 0 : 1;'
    echo '}'
} >"$work/uses.c"
echo "== the unit, calling the $n functions of $header"
cat "$work/uses.c"

warnings=(-Wall -Wextra -pedantic -Werror)
failures=0
toolchains=0
first=1
while [ $# -ge 2 ]; do
    cc="$1"
    cxx="$2"
    shift 2
    if ! command -v "$cc" >/dev/null || ! command -v "$cxx" >/dev/null; then
        echo "skipped: $cc / $cxx not installed"
        first=0
        continue
    fi
    toolchains=$((toolchains + 1))
    for mode in c99 c11 c++98 c++11 c++17; do
        case "$mode" in
            c++*) compiler=("$cxx" -x c++ "-std=$mode") ;;
            *) compiler=("$cc" -x c "-std=$mode" -Wstrict-prototypes) ;;
        esac
        object="$work/uses-$toolchains-$mode.o"
        if "${compiler[@]}" "${warnings[@]}" -I "$include" -c "$work/uses.c" -o "$object"; then
            echo "ok: $cc/$cxx -std=$mode"
        else
            echo "FAILED: ${compiler[*]} ${warnings[*]}" >&2
            failures=$((failures + 1))
            continue
        fi
        if [ -n "$library" ] && [ $first -eq 1 ]; then
            linker="$cc"
            [[ "$mode" == c++* ]] && linker="$cxx"
            if "$linker" -o "$work/uses-$mode" "$object" "$library"; then
                echo "ok: -std=$mode links against $(basename "$library")"
            else
                echo "FAILED: the -std=$mode unit does not link against $library" >&2
                failures=$((failures + 1))
            fi
        fi
    done
    first=0
done
if [ $toolchains -eq 0 ]; then
    echo "no toolchain to compile with" >&2
    exit 1
fi
exit $((failures > 0))
