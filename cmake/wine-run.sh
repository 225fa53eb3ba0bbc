#!/bin/sh
# Runs a Windows program under Wine in the build tree's own prefix: wine-run.sh PREFIX PROGRAM ARGS...
# The first caller creates the prefix and starts a persistent wineserver, so that no test waits for
# Wine's background services, which would otherwise hold the test's output pipe open.
prefix=$1
shift
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# winedbg disabled: a crash must fail the test, not be reported and exit 0.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
mkdir -p "$prefix"
(
    flock 9
    if [ ! -f "$prefix/.velqlog-ready" ]; then
        "$WINE" wineboot -i </dev/null >/dev/null 2>&1 9>&-
        "$WINESERVER" -w </dev/null >/dev/null 2>&1 9>&-
        touch "$prefix/.velqlog-ready"
    fi
    "$WINESERVER" -p30 </dev/null >/dev/null 2>&1 9>&-
    "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 9>&-
    exit 0
) 9>"$prefix.lock"
exec "$WINE" "$@"
