#!/usr/bin/env bash
# Proves that the Windows build is reproducible: scripts/check-reproducible.sh [revision]
#
# Exports the revision (default HEAD) twice, into two folders of different names and
# depths, configures and builds the windows preset in each, and compares the two
# kovi-native-helper.exe byte for byte. It also fails when either exe holds the name of
# the folder it was built in. Only committed files take part: commit before checking.
#
# Environment: KOVI_JOBS (parallel jobs, default nproc), TMPDIR.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

revision=${1:-HEAD}
commit=$(git -C "$KOVI_ROOT" rev-parse --verify "$revision^{commit}")

work=$(mktemp -d "${TMPDIR:-/tmp}/kovi-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

trees=("$work/first/kovi-native-helper" "$work/the-second-build-folder/nested/src")
exes=()
n=0
for tree in "${trees[@]}"; do
    n=$((n + 1))
    mkdir -p "$tree"
    git -C "$KOVI_ROOT" archive --format=tar "$commit" | tar -x -C "$tree"
    kovi_begin "build $n of 2: the windows preset of ${commit:0:12} in $tree"
    (cd "$tree" && cmake --preset windows >"$tree.configure.log" 2>&1) ||
        { cat "$tree.configure.log" >&2; kovi_end 1; exit 1; }
    cmake --build "$tree/build/windows" --target kovi-native-helper --parallel "$KOVI_JOBS" \
        >"$tree.build.log" 2>&1 || { cat "$tree.build.log" >&2; kovi_end 1; exit 1; }
    kovi_end 0
    exes+=("$tree/build/windows/kovi-native-helper.exe")
done

status=0
for i in 0 1; do
    if grep -q -a -F -e "$work" -e "${trees[$i]#"$work"/}" "${exes[$i]}"; then
        kovi_err "check-reproducible: ${exes[$i]} holds the name of its build folder"
        status=1
    fi
done
if cmp "${exes[0]}" "${exes[1]}"; then
    kovi_log "Reproducible: both builds of ${commit:0:12} give $(sha256sum <"${exes[0]}" | cut -d' ' -f1)"
else
    kovi_err "check-reproducible: the two builds of ${commit:0:12} differ"
    cmp -l "${exes[0]}" "${exes[1]}" | head -n 20 >&2 || true
    status=1
fi
exit $status
