# shellcheck shell=sh
# Sourced by tools/wine-exec, tools/wine-start and tools/wine-stop: picks the Wine prefix and the quiet
# settings that every Wine start of this project uses.
#
# WINEPREFIX: the caller's if set (scripts/test sets a private one for each run); otherwise
# the project's own, build/wine-prefix in this checkout. It is never the user's ~/.wine.
# WINEDEBUG defaults to -all, so Wine's own diagnostics never mix with a program's
# standard error. Gecko and Mono are not installed into new prefixes: nothing here needs
# them, and offering them slows the first start down.
# LC_ALL is C.UTF-8: Wine turns the Unix command line, environment and file names into
# UTF-16 by the locale's character set, which loses non-ASCII text under any other one.

if [ -z "${WINEPREFIX:-}" ]; then
    WINEPREFIX=$(cd "$(dirname "$0")/.." && pwd)/build/wine-prefix
fi
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export LC_ALL=C.UTF-8

# Makes the prefix ready for the programs to be run in it, quickly when it is ready already:
# when no wineserver of the prefix runs, starts one that stays up until tools/wine-stop or
# until KOVI_WINE_PERSIST seconds (default 300) after the last Windows program of the prefix
# has ended, and then starts Wine once with its streams sent to a log. That first start
# creates the prefix if it is new and starts Wine's own background processes
# (services.exe, winedevice.exe, ...), so that
#   - the noise of creating a prefix never reaches a program's standard error,
#   - no two starts race to create the prefix (the check holds a lock), and
#   - Wine's background processes never inherit a program's standard streams: they
#     would hold them open, and whoever reads that program's output to its end (a test,
#     ctest's discovery of the unit tests) would wait for them.
kovi_wine_ready() {
    mkdir -p "$WINEPREFIX" || return 1
    (
        # The server and Wine's background processes serve every program of the prefix:
        # they must not carry the marker by which the end-to-end tests find and kill what a
        # test left running (tests/e2e/harness.py).
        unset KOVI_E2E_MARKER
        if command -v flock >/dev/null 2>&1; then flock 9 || exit 1; fi
        # Exit status 2: a server for this prefix runs already.
        status=0
        wineserver "-p${KOVI_WINE_PERSIST:-300}" </dev/null >/dev/null 2>&1 9>&- || status=$?
        # The mark: a first start in this prefix has ended well (Wine writes its own
        # registry files only later).
        ready="$WINEPREFIX/.kovi-wine-ready"
        if [ "$status" -eq 2 ] && [ -f "$ready" ]; then exit 0; fi
        log="$WINEPREFIX/kovi-wine-start.log"
        if wine cmd /c exit </dev/null >"$log" 2>&1 9>&-; then : >"$ready"; exit 0; fi
        echo "wine-start: starting Wine in $WINEPREFIX failed:" >&2
        cat "$log" >&2
        exit 1
    ) 9>"$WINEPREFIX/.kovi-wine-start.lock"
}
