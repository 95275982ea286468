#!/usr/bin/env bash
# Runs a Windows program under Wine, in the build's own prefix.  CMake uses
# it as the emulator of the cross build, so CTest runs the tests through it.
set -euo pipefail
: "${WINEPREFIX:=$(cd "$(dirname "$0")/.." && pwd)/build/windows/wineprefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine)"
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

case "${1:-}" in
    --stop)
        # Ends the prefix's wineserver and waits for it.
        if [ -d "$WINEPREFIX" ]; then
            "$wineserver" -k 2>/dev/null || true
        fi
        exit 0
        ;;
esac

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wineserver" -w 2>/dev/null || true
fi
exec "$wine" "$@"
