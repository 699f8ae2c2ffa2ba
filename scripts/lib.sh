# shellcheck shell=bash
# Shared by scripts/test and scripts/demo (sourced, bash).
#
# Debian packages are checked by what they provide, so a machine that has everything
# never touches apt. Run as root on Debian, missing packages are installed; otherwise the
# scripts say exactly what to install and stop.

KOVI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KOVI_JOBS=${KOVI_JOBS:-$(nproc 2>/dev/null || echo 2)}
KOVI_BUILD_ROOT=${KOVI_BUILD_ROOT:-$KOVI_ROOT/build}
KOVI_MIN_CMAKE=3.25

kovi_log() { printf '\n==> %s\n' "$*"; }
kovi_err() { printf '%s\n' "$*" >&2; }

# True when what the Debian package $1 provides is usable here.
kovi_have_package() {
    case $1 in
        cmake)
            command -v cmake >/dev/null 2>&1 || return 1
            local version
            version=$(cmake --version | sed -n '1s/^cmake version \([0-9.]*\).*/\1/p')
            [ "$(printf '%s\n%s\n' "$KOVI_MIN_CMAKE" "$version" | sort -V | head -n1)" = "$KOVI_MIN_CMAKE" ] ;;
        g++) command -v g++ >/dev/null 2>&1 && command -v gcc >/dev/null 2>&1 ;;
        g++-mingw-w64-x86-64-posix)
            command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 &&
                command -v x86_64-w64-mingw32-gcc-posix >/dev/null 2>&1 ;;
        wine) command -v wine >/dev/null 2>&1 && command -v wineserver >/dev/null 2>&1 ;;
        wine64) [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 ;;
        googletest) [ -f /usr/src/googletest/CMakeLists.txt ] ;;
        python3) command -v python3 >/dev/null 2>&1 ;;
        *) dpkg -s "$1" >/dev/null 2>&1 ;;
    esac
}

# Prints the packages among "$@" that are missing, space separated.
kovi_missing_packages() {
    local p missing=()
    for p in "$@"; do
        kovi_have_package "$p" || missing+=("$p")
    done
    echo "${missing[*]}"
}

KOVI_APT_UPDATED=no

# Installs the packages "$@" with apt-get (root only); apt-get update runs once per run.
kovi_apt_install() {
    if [ "$KOVI_APT_UPDATED" = no ]; then
        DEBIAN_FRONTEND=noninteractive apt-get update || return 1
        KOVI_APT_UPDATED=yes
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"
}

kovi_can_install() { [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; }

# Makes sure the packages "$@" are usable: installs the missing ones when this runs as root
# on Debian, else names them and fails.
kovi_ensure_packages() {
    local missing
    missing=$(kovi_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if kovi_can_install; then
        kovi_log "Installing missing Debian packages: $missing"
        # shellcheck disable=SC2086
        kovi_apt_install $missing || { kovi_err "apt-get could not install: $missing"; return 1; }
        missing=$(kovi_missing_packages "$@")
        [ -z "$missing" ] && return 0
        kovi_err "Still missing after installing: $missing"
        return 1
    fi
    kovi_print_install_hint "$missing"
    return 1
}

kovi_print_install_hint() {
    kovi_err "Missing: $1"
    kovi_err "Install them (Debian 12 or later) with:"
    kovi_err "    sudo apt-get update && sudo apt-get install $1"
    case " $1 " in
        *" cmake "*) kovi_err "(cmake must be version $KOVI_MIN_CMAKE or later)" ;;
    esac
}

kovi_build_dir() { echo "$KOVI_BUILD_ROOT/$1"; }

# Configures the preset $1 into its build directory; further arguments go to cmake.
kovi_configure() {
    local preset=$1; shift
    (cd "$KOVI_ROOT" && cmake --preset "$preset" -B "$(kovi_build_dir "$preset")" "$@")
}

# Builds the configured preset $1; further arguments go to cmake --build.
kovi_build() {
    local preset=$1; shift
    cmake --build "$(kovi_build_dir "$preset")" --parallel "$KOVI_JOBS" "$@"
}

# A private Wine prefix for this run: created and warmed up at the first call, and on exit
# stopped and removed. Everything started under Wine from here on uses it.
KOVI_OWN_WINEPREFIX=
kovi_private_wine_prefix() {
    [ -n "$KOVI_OWN_WINEPREFIX" ] && return 0
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kovi-wine.XXXXXX") || return 1
    KOVI_OWN_WINEPREFIX=$WINEPREFIX
    export WINEPREFIX
    trap kovi_remove_wine_prefix EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    kovi_log "Starting Wine in $WINEPREFIX"
    "$KOVI_ROOT/tools/wine-start"
}

kovi_remove_wine_prefix() {
    if [ -n "$KOVI_OWN_WINEPREFIX" ] && [ -d "$KOVI_OWN_WINEPREFIX" ]; then
        WINEPREFIX=$KOVI_OWN_WINEPREFIX "$KOVI_ROOT/tools/wine-stop" || true
        rm -rf "$KOVI_OWN_WINEPREFIX"
    fi
}
