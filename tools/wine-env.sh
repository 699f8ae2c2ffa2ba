# shellcheck shell=sh
# Sourced by tools/wine-exec, tools/wine-start and tools/wine-stop: picks the Wine prefix and the quiet
# settings that every Wine start of this project uses.
#
# WINEPREFIX: the caller's if set; otherwise KOVI_WINEPREFIX_DEFAULT (ctest sets it to a
# prefix inside the build tree); otherwise build/wine-prefix in this checkout. It is
# never the user's own ~/.wine.
# WINEDEBUG defaults to -all, so Wine's own diagnostics never mix with a program's
# standard error. Gecko and Mono are not installed into new prefixes: nothing here needs
# them, and offering them slows the first start down.
# LC_ALL is C.UTF-8: Wine turns the Unix command line, environment and file names into
# UTF-16 by the locale's character set, which loses non-ASCII text under any other one.

if [ -z "${WINEPREFIX:-}" ]; then
    if [ -n "${KOVI_WINEPREFIX_DEFAULT:-}" ]; then
        WINEPREFIX=$KOVI_WINEPREFIX_DEFAULT
    else
        WINEPREFIX=$(cd "$(dirname "$0")/.." && pwd)/build/wine-prefix
    fi
fi
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export LC_ALL=C.UTF-8
