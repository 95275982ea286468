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

# QUORVEL_API <result> <name>(<parameters>);  ->  a call with an argument of
# each parameter's type (a text, an int, an int64_t, a double), its result
# used unless it is void.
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
            IFS=',' read -r -a each <<<"$parameters"
            for parameter in "${each[@]}"; do
                case "$parameter" in
                    *char*) argument='"SELECT 1;"' ;;
                    *void*) argument='"bytes"' ;;
                    *double*) argument='1.5' ;;
                    *int64_t*) argument='(int64_t)1' ;;
                    *int*) argument='1' ;;
                    *) echo "no argument for the parameter '$parameter' of $name" >&2; exit 1 ;;
                esac
                arguments="${arguments:+$arguments, }$argument"
            done
        fi
        echo "    {"
        if [ "${result% }" = "void" ]; then
            echo "        $name($arguments);"
            echo "        used += 1;"
        else
            echo "        ${result% } result$n = $name($arguments);"
            echo "        used += result$n ? 1 : 0;"
        fi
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
    # C89 has neither bool nor int64_t: the header says so in one clear
    # error instead of a trail of others.
    if "$cc" -x c -std=c89 -I "$include" -c "$work/uses.c" -o "$work/uses-c89.o" 2>"$work/c89.log"; then
        echo "FAILED: $cc -std=c89 compiled the header, which needs C99" >&2
        failures=$((failures + 1))
    elif grep -q 'quorvel.h needs C99 or later' "$work/c89.log"; then
        echo "ok: $cc -std=c89 refused with the header's own message"
    else
        echo "FAILED: $cc -std=c89 failed without the header's message:" >&2
        cat "$work/c89.log" >&2
        failures=$((failures + 1))
    fi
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
