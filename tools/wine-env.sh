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
# A first start that fails is tried once more, after its wineserver has been stopped and,
# in a prefix that this start was creating, what Wine had made of it so far removed (a
# prefix that was there and whose server ran already is left alone): on a busy machine the
# start can lose its wineserver or a process it needs, and it then ends with a bare exit
# status and no word in the log (Wine's own reports are switched off), leaving a half-made
# prefix that no later start repairs. The reason goes to the log, and to standard error as
# well with the argument "notes" (tools/wine-start); with "quiet" (tools/wine-exec, whose
# streams are the program's) to the log only. A second failure shows the exit status and
# the log of both tries.
kovi_wine_ready() {
    mkdir -p "$WINEPREFIX" || return 1
    (
        # The server and Wine's background processes serve every program of the prefix:
        # they must not carry the marker by which the end-to-end tests find and kill what a
        # test left running (tests/e2e/harness.py).
        unset KOVI_E2E_MARKER
        if command -v flock >/dev/null 2>&1; then flock 9 || exit 1; fi
        log="$WINEPREFIX/kovi-wine-start.log"
        server_log="$WINEPREFIX/kovi-wineserver.log"
        # The mark: a first start in this prefix has ended well (Wine writes its own
        # registry files only later).
        ready="$WINEPREFIX/.kovi-wine-ready"
        # Exit status 2: a server for this prefix runs already. Its own messages go to a
        # log of their own, which the server keeps open as long as it runs.
        server=0
        wineserver "-p${KOVI_WINE_PERSIST:-300}" </dev/null >"$server_log" 2>&1 9>&- || server=$?
        if [ "$server" -eq 2 ] && [ -f "$ready" ]; then exit 0; fi
        new=yes
        if [ -e "$WINEPREFIX/drive_c" ] || [ -e "$WINEPREFIX/system.reg" ]; then new=no; fi
        : >"$log"
        try=1
        while :; do
            status=0
            wine cmd /c exit </dev/null >>"$log" 2>&1 9>&- || status=$?
            if [ "$status" -eq 0 ]; then : >"$ready"; exit 0; fi
            [ "$try" -eq 2 ] && break
            # A server that this start found running in a prefix that was there already
            # may be serving the user's own programs: it is not stopped for a second try.
            if [ "$new" = no ] && [ "$server" -eq 2 ]; then break; fi
            note="wine-start: Wine's first start in $WINEPREFIX failed (wine exited with status $status, wineserver -p with status $server); starting it once more"
            echo "$note" >>"$log"
            if [ "${1:-}" = notes ]; then echo "$note" >&2; fi
            # The server goes first, and is waited for: nothing of the failed start may
            # still write into the prefix.
            wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
            wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
            if [ "$new" = yes ]; then
                rm -rf "$WINEPREFIX/drive_c" "$WINEPREFIX/dosdevices" "$WINEPREFIX/.update-timestamp" \
                    "$WINEPREFIX"/*.reg
            fi
            sleep 1
            server=0
            wineserver "-p${KOVI_WINE_PERSIST:-300}" </dev/null >>"$server_log" 2>&1 9>&- || server=$?
            try=2
        done
        echo "wine-start: starting Wine in $WINEPREFIX failed (wine exited with status $status," \
             "wineserver -p with status $server):" >&2
        cat "$log" >&2
        if [ -s "$server_log" ]; then cat "$server_log" >&2; fi
        exit 1
    ) 9>"$WINEPREFIX/.kovi-wine-start.lock"
}
