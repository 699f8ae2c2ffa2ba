#!/usr/bin/env bash
# Robustness checks of the host build: scripts/robustness.sh [fuzz] [valgrind]
# (both when none is named; scripts/test runs them as its robustness stage).
# scripts/robustness.sh --packages [part...] prints the Debian packages the parts need.
#
# fuzz      Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
#           UndefinedBehaviorSanitizer included) and runs each for a fixed number of runs
#           over its committed corpus, fuzz/corpus/<target>/. Inputs that the run finds
#           interesting go to a scratch folder, never into the corpus. A broken property, a
#           crash or a sanitizer report fails, and the input that did it is kept in
#           build/fuzz/artifacts/ (rerun it: build/fuzz/fuzz_<target> <file>).
# valgrind  Runs the end-to-end suite against the memcheck build (the host build with the
#           shared C library, build/memcheck/) with every program the tests start under
#           valgrind's memcheck: the helper, and with --trace-children the programs it
#           starts (the test child, the helper as its own child). Any memory
#           error, any definitely or indirectly lost block (still reachable ones, such as
#           the C++ runtime's, are not leaks) and any crash fails. The logs are kept in
#           build/valgrind/.
#
# The sanitizer build's unit and end-to-end tests are scripts/test's sanitize stage.
#
# Environment: KOVI_JOBS and KOVI_BUILD_ROOT as for scripts/test; KOVI_FUZZ_SEED (default
# 1, so that a run is repeatable); KOVI_FUZZ_RUNS_FACTOR multiplies every target's number
# of runs (default 1).
set -uo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

# What each part needs (libclang-rt-dev: the libFuzzer runtime of the installed clang).
PACKAGES_fuzz=(cmake clang libclang-rt-dev)
PACKAGES_valgrind=(cmake g++ valgrind python3 googletest python3-jsonschema)

# Runs per target, chosen so that each takes a few seconds on one core (run_outcome's
# inputs of 1 MiB are slower than the others').
FUZZ_TARGETS=(escape_json:100000 command_line:100000 native_text:100000 run_outcome:20000)

FUZZ_SEED=${KOVI_FUZZ_SEED:-1}
FUZZ_RUNS_FACTOR=${KOVI_FUZZ_RUNS_FACTOR:-1}

VALGRIND_OPTIONS=(
    --tool=memcheck
    --trace-children=yes
    # Programs that are not ours.
    --trace-children-skip='/usr/*,/bin/*'
    # Descendants that only sleep until a test or a job kills them: a killed process gets
    # no check, and starting them under valgrind would only slow the tests that time them.
    --trace-children-skip-by-arg='linger,keep'
    # Between fork and exec the child runs the helper's code only as far as exec; if the
    # exec fails, its exit would report the parent's heap as lost.
    --child-silent-after-fork=yes
    --leak-check=full
    '--show-leak-kinds=definite,indirect'
    '--errors-for-leak-kinds=definite,indirect'
    --read-inline-info=no
)
# No --error-exitcode: the exit codes stay the program's own, which the tests check; the
# logs are judged after the suite.

run_fuzz() {
    local build
    build=$(kovi_build_dir fuzz)
    (cd "$KOVI_ROOT" && cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKOVI_WERROR=ON) &&
        cmake --build "$build" --parallel "$KOVI_JOBS" || return 1

    local scratch logs
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/kovi-fuzz.XXXXXX") || return 1
    logs=$build/logs
    rm -rf "$logs" && mkdir -p "$logs" "$build/artifacts" || return 1

    # The targets run side by side, KOVI_JOBS at a time.
    kovi_begin "fuzz: ${#FUZZ_TARGETS[@]} targets, $KOVI_JOBS at a time"
    local entry target runs pids=() names=()
    for entry in "${FUZZ_TARGETS[@]}"; do
        target=${entry%%:*}
        runs=$(( ${entry##*:} * FUZZ_RUNS_FACTOR ))
        mkdir -p "$scratch/$target"
        while [ "$(jobs -rp | wc -l)" -ge "$KOVI_JOBS" ]; do wait -n; done
        "$build/fuzz_$target" -runs="$runs" -seed="$FUZZ_SEED" -print_final_stats=1 \
            -artifact_prefix="$build/artifacts/$target-" \
            "$scratch/$target" "$KOVI_ROOT/fuzz/corpus/$target" >"$logs/$target.log" 2>&1 &
        pids+=($!)
        names+=("$target")
    done

    local i status failed=0
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}"
        status=$?
        if [ "$status" -eq 0 ]; then
            printf '%-14s %s\n' "${names[$i]}" "$(grep -m1 '^Done ' "$logs/${names[$i]}.log")"
        else
            kovi_err "fuzz target ${names[$i]} FAILED (exit $status); the end of its log:"
            tail -n 40 "$logs/${names[$i]}.log" >&2
            failed=1
        fi
    done
    rm -rf "$scratch"
    kovi_end "$failed"
}

run_valgrind() {
    local build helper child logs
    # The memcheck preset: the host build with the shared C library, whose heap functions
    # valgrind replaces (in the statically linked helper it could not see the heap).
    build=$(kovi_build_dir memcheck)
    kovi_configure memcheck && kovi_build memcheck --target kovi-native-helper kovi-test-child || return 1
    helper=$build/kovi-native-helper
    child=$build/tests/child/kovi-test-child
    logs=$(kovi_build_dir valgrind)
    rm -rf "$logs" && mkdir -p "$logs" || return 1

    local wrapper
    wrapper="valgrind ${VALGRIND_OPTIONS[*]} --log-file=$(printf '%q' "$logs/%p.log")"
    # The suite's test classes are shared out among KOVI_JOBS runners in turn, each class
    # to one runner.
    local tests=() classes=() line
    while IFS= read -r line; do tests+=("$line"); done < <(python3 "$KOVI_ROOT/tests/e2e/run_e2e.py" --list)
    while IFS= read -r line; do classes+=("$line"); done < <(printf '%s\n' "${tests[@]}" | cut -d. -f1-2 | uniq)
    [ ${#classes[@]} -gt 0 ] || { kovi_err "no end-to-end test found"; return 1; }
    local workers=$KOVI_JOBS i j patterns pids=()
    [ "$workers" -gt "${#classes[@]}" ] && workers=${#classes[@]}
    kovi_begin "valgrind: ${#tests[@]} end-to-end tests in ${#classes[@]} classes, $workers runners"
    for ((i = 0; i < workers; i++)); do
        patterns=()
        for ((j = i; j < ${#classes[@]}; j += workers)); do patterns+=(-k "${classes[$j]}.*"); done
        KOVI_E2E_WRAPPER=$wrapper python3 "$KOVI_ROOT/tests/e2e/run_e2e.py" -q \
            --helper "$helper" --child "$child" "${patterns[@]}" >"$logs/suite-$i.txt" 2>&1 &
        pids+=($!)
    done

    local failed=0
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            kovi_err "end-to-end tests under valgrind FAILED (runner $i):"
            cat "$logs/suite-$i.txt" >&2
            failed=1
        fi
    done
    local ran
    ran=$(cat "$logs"/suite-*.txt | sed -n 's/^Ran \([0-9]*\) tests\{0,1\} in .*/\1/p' | awk '{ n += $1 } END { print n + 0 }')
    echo "valgrind: $ran end-to-end tests ran"

    # Every process that valgrind saw to its end wrote an error summary; one that a test or
    # a job killed has none and nothing to judge.
    local log checked=0 killed=0 faulty=0
    for log in "$logs"/*.log; do
        [ -e "$log" ] || continue
        if grep -qE 'ERROR SUMMARY: [1-9]|Process terminating with default action of signal (4|6|7|8|11) ' "$log"; then
            faulty=$((faulty + 1))
            # The first few logs, each line cut short (the tests' operands are long).
            if [ "$faulty" -le 5 ]; then
                kovi_err "valgrind found a fault ($log):"
                grep -vE '^==[0-9]+== *$|Copyright|Using Valgrind|Memcheck, a memory' "$log" | head -n 60 | cut -c 1-240 >&2
            fi
        fi
        if grep -q 'ERROR SUMMARY:' "$log"; then checked=$((checked + 1)); else killed=$((killed + 1)); fi
    done
    [ "$faulty" -eq 0 ] || { kovi_err "valgrind found faults in $faulty processes; logs in $logs"; failed=1; }
    echo "valgrind: $checked processes checked, $killed ended by a kill before any check"
    [ "$checked" -gt 0 ] || { kovi_err "valgrind checked no process"; failed=1; }
    kovi_end "$failed"
}

main() {
    local list=no
    [ "${1:-}" = --packages ] && { list=yes; shift; }
    local parts=("$@") part needs=()
    [ ${#parts[@]} -eq 0 ] && parts=(fuzz valgrind)
    for part in "${parts[@]}"; do
        case $part in
            fuzz) needs+=("${PACKAGES_fuzz[@]}") ;;
            valgrind) needs+=("${PACKAGES_valgrind[@]}") ;;
            *) kovi_err "scripts/robustness.sh: no part '$part' (parts: fuzz valgrind)"; return 2 ;;
        esac
    done
    if [ "$list" = yes ]; then
        printf '%s\n' "${needs[@]}" | awk '!seen[$0]++' | tr '\n' ' ' | sed 's/ $/\n/'
        return 0
    fi
    kovi_ensure_packages "${needs[@]}" || return 1

    local failed=() start
    for part in "${parts[@]}"; do
        kovi_log "Robustness: $part"
        start=$SECONDS
        if "run_$part"; then
            kovi_log "Robustness: $part passed ($((SECONDS - start)) s)"
        else
            kovi_log "Robustness: $part FAILED ($((SECONDS - start)) s)"
            failed+=("$part")
        fi
    done
    [ ${#failed[@]} -eq 0 ] || { kovi_err "scripts/robustness.sh: FAILED: ${failed[*]}"; return 1; }
}

main "$@"
