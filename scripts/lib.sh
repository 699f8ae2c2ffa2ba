# shellcheck shell=bash
# Shared by scripts/test, scripts/demo and the scripts they call (sourced, bash).
#
# What a script needs is named by Debian package and checked by what the package provides,
# so a machine that has everything never touches apt. Run as root on Debian, missing
# packages are installed (not with KOVI_NO_INSTALL=1); otherwise the scripts name every
# missing one in one install line and stop, before anything is built.

KOVI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KOVI_JOBS=${KOVI_JOBS:-$(nproc 2>/dev/null || echo 2)}
KOVI_BUILD_ROOT=${KOVI_BUILD_ROOT:-$KOVI_ROOT/build}
KOVI_MIN_CMAKE=3.25

kovi_log() { printf '\n==> %s\n' "$*"; }
kovi_err() { printf '%s\n' "$*" >&2; }

# Progress of a long step: kovi_begin "what runs (how many)" ... kovi_end <status>.
# The end line says passed or FAILED and how long the step took.
KOVI_STEP=
KOVI_STEP_START=0
kovi_begin() {
    KOVI_STEP=$1
    KOVI_STEP_START=$SECONDS
    printf -- '--> %s\n' "$KOVI_STEP"
}
kovi_end() {
    local status=$1 word=passed
    [ "$status" -eq 0 ] || word=FAILED
    printf -- '--> %s: %s (%d s)\n' "$KOVI_STEP" "$word" "$((SECONDS - KOVI_STEP_START))"
    return "$status"
}

# The major version of the installed clang, or nothing.
kovi_clang_major() {
    command -v clang >/dev/null 2>&1 || return 0
    clang -dumpversion 2>/dev/null | cut -d. -f1
}

# True when clang's libFuzzer runtime is installed (its file name differs between layouts).
kovi_have_fuzzer_runtime() {
    local dir
    dir=$(clang -print-runtime-dir 2>/dev/null) || return 1
    [ -f "$dir/libclang_rt.fuzzer-$(uname -m).a" ] || [ -f "$dir/libclang_rt.fuzzer.a" ]
}

# The Debian package to install for the need $1. Needs are package names, except the
# libFuzzer runtime: it comes with libclang-rt-<N>-dev for the installed clang N (with
# clang not yet installed, Debian's libclang-rt-dev, which goes with its default clang).
kovi_package_name() {
    case $1 in
        libclang-rt-dev)
            local major
            major=$(kovi_clang_major)
            if [ -n "$major" ]; then echo "libclang-rt-$major-dev"; else echo libclang-rt-dev; fi ;;
        *) echo "$1" ;;
    esac
}

# True when what the need $1 names is usable here.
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
        clang) command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1 ;;
        libclang-rt-dev) kovi_have_fuzzer_runtime ;;
        valgrind) command -v valgrind >/dev/null 2>&1 ;;
        git) command -v git >/dev/null 2>&1 ;;
        *) dpkg -s "$1" >/dev/null 2>&1 ;;
    esac
}

# Prints the needs among "$@" that are missing, each once, space separated.
kovi_missing_packages() {
    local p missing=" "
    for p in "$@"; do
        case $missing in *" $p "*) continue ;; esac
        kovi_have_package "$p" || missing+="$p "
    done
    missing=${missing# }
    echo "${missing% }"
}

# The Debian package names of the needs "$@", space separated.
kovi_package_names() {
    local p names=()
    for p in "$@"; do names+=("$(kovi_package_name "$p")"); done
    echo "${names[*]}"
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

# Root on Debian installs what is missing, unless KOVI_NO_INSTALL=1 asks only for the names.
kovi_can_install() {
    [ "${KOVI_NO_INSTALL:-0}" != 1 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1
}

# Makes sure the needs "$@" are usable: installs the missing ones when this runs as root
# on Debian, else names them all in one install line and fails.
kovi_ensure_packages() {
    local missing packages
    missing=$(kovi_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if kovi_can_install; then
        # shellcheck disable=SC2086
        packages=$(kovi_package_names $missing)
        kovi_log "Installing missing Debian packages: $packages"
        # shellcheck disable=SC2086
        kovi_apt_install $packages || { kovi_err "apt-get could not install: $packages"; return 1; }
        missing=$(kovi_missing_packages "$@")
        [ -z "$missing" ] && return 0
        # shellcheck disable=SC2086
        kovi_err "Still missing after installing: $(kovi_package_names $missing)"
        return 1
    fi
    # shellcheck disable=SC2086
    kovi_print_install_hint "$(kovi_package_names $missing)"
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

# Configures the preset $1 into its build directory; further arguments go to cmake. The
# preset's cache variables are the whole configuration, the same as a configuration by
# hand with `cmake --preset`, so switching between the two rebuilds nothing.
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
