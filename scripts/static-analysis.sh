#!/usr/bin/env bash
# Static analysis, after the suite's build: clang-tidy with the checks of
# .clang-tidy on the library's Linux sources and the command-line host (from
# the compile commands of build/linux), and shellcheck on every shell
# script.  Any finding fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/linux
if [ ! -f "$build/compile_commands.json" ]; then
    echo "no $build/compile_commands.json: run 'cmake --workflow --preset linux' first" >&2
    exit 1
fi

# The Windows sources are not in a Linux build's compile commands; the
# expression picks the library's and the host's own files out of it.
echo "== clang-tidy: Quorvel/ (Linux sources) and tools/"
if ! run-clang-tidy -quiet -p "$build" -j "$(nproc)" "^$PWD/(Quorvel|tools)/" >"$build/clang-tidy.log" 2>&1; then
    grep -v -e '^clang-tidy-14 ' -e ' warnings\? generated\.$' "$build/clang-tidy.log" >&2
    echo "clang-tidy: findings above (the whole report: $build/clang-tidy.log)" >&2
    exit 1
fi
echo "clang-tidy: no finding"

echo "== shellcheck: every shell script"
scripts=()
while IFS= read -r script; do
    case "$script" in
        *.py) ;;
        *) scripts+=("$script") ;;
    esac
done < <(git ls-files --cached --others --exclude-standard '*.sh' run.sh .ci/run 'scripts/*' | sort -u)
shellcheck --external-sources --source-path=SCRIPTDIR "${scripts[@]}"
echo "shellcheck: no finding in ${#scripts[@]} scripts"
