#!/usr/bin/env bash
# Sets the machine up, builds, and runs the whole test suite: once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency-heavy tests under ThreadSanitizer, the fuzz targets
# for a few seconds each, a Release build of the programs (built only), and last once in the
# normal build. Ends with one line per failed stage, naming what failed in it (the tests, the fuzz
# targets, a build), so that a failure far up the output is not missed. Exits non-zero when any
# stage fails: a build, a test, a fuzz target.
set -euo pipefail
case "$*" in
  "") ;;
  -h | --help)
    echo "usage: scripts/test.sh
Installs what the build needs and runs the whole test suite: the AddressSanitizer and
UndefinedBehaviorSanitizer build and its tests, the concurrency-heavy tests under ThreadSanitizer,
the fuzz targets for a few seconds each, a Release build (built only), then the normal build and
its tests. Ends with one line per failed stage and what failed in it; exits non-zero when
anything fails."
    exit 0 ;;
  *) echo "test.sh: takes no arguments (got '$*')" >&2; echo "usage: scripts/test.sh" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

failures=()  # one line per failed stage: the stage and what failed in it
failed() { failures+=("$*"); }
# Each stage's heading says how long the suite has run, so a slow stage shows.
stage() { echo "== $* [$((SECONDS - started)) s]"; }
started=$SECONDS
# Runs a command with the monotonic and boot clocks reading about SECONDS, in a time namespace,
# where this user may make one (root may); elsewhere as it is. Nothing may depend on when the
# machine booted, so the suites run once as if it booted a year ago and once a minute ago.
with_clock_at() {  # seconds, command...
  local reads=$1 offset
  shift
  offset=$((reads - $(cut -d. -f1 /proc/uptime)))
  if unshare --time --monotonic="$offset" --boottime="$offset" --fork true 2>/dev/null; then
    echo "(the monotonic clock reads about $reads s)"
    unshare --time --monotonic="$offset" --boottime="$offset" --fork "$@"
  else
    "$@"
  fi
}

# The tests that the last ctest run in build dir $1 failed, by name, on one line.
failed_tests() {
  local list="$root/$1/Testing/Temporary/LastTestsFailed.log" names count
  if [ ! -s "$list" ]; then
    echo "ctest failed (see its output above)"
    return
  fi
  count=$(wc -l <"$list")
  names=$(sed 's/^[0-9]*://' "$list" | head -n 12 | paste -sd ' ' -)
  ((count > 12)) && names+=" and $((count - 12)) more"
  echo "$count failed: $names"
}

# Runs a ctest command in build dir $1; when it fails, stage $2 is recorded with the tests that
# failed.
run_ctest() {  # build dir, stage, command...
  local dir=$1 name=$2
  shift 2
  rm -f "$root/$dir/Testing/Temporary/LastTestsFailed.log"
  (cd "$root/$dir" && "$@") || failed "$name: $(failed_tests "$dir")"
}

run_suite() {  # build dir, sanitizers, what the monotonic clock reads in seconds
  local name="tests in $1${2:+ ($2)}"
  if ! bash "$root/scripts/setup.sh" "$1" "$2"; then
    failed "$name: the build failed (see its output above)"
    return
  fi
  stage "$name"
  run_ctest "$1" "$name" with_clock_at "$3" ctest --output-on-failure -j "$jobs"
}

# The libraries whose tests exercise threads; only their test programs are built with TSan.
tsan_labels=(velk_dispatch velk_log velk_system velk_foundation velk_xpc velk_network_extension velk_filter
            velk_inventory)
run_tsan_suite() {
  local name="concurrency tests in build-tsan (thread)" pattern
  if ! bash "$root/scripts/setup.sh" build-tsan thread "${tsan_labels[@]/%/_test}"; then
    failed "$name: the build failed (see its output above)"
    return
  fi
  stage "$name"
  pattern="^($(IFS='|'; echo "${tsan_labels[*]}"))\$"
  run_ctest build-tsan "$name" ctest --output-on-failure -j "$jobs" -L "$pattern"
}

# The fuzz targets, a few seconds each plus their regression inputs (scripts/fuzz.sh); its
# outcome lines ("fuzz: TARGET: ...") name the targets that failed.
run_fuzz() {
  stage "fuzz targets"
  local out targets
  out=$(mktemp)
  if ! bash "$root/scripts/fuzz.sh" --parallel "$jobs" | tee "$out"; then
    targets=$(sed -n 's/^fuzz: \([^:]*: FAILED.*\)$/\1/p' "$out" | paste -sd ';' - | sed 's/;/; /g')
    failed "fuzz targets: ${targets:-the build or scripts/fuzz.sh failed (see its output above)}"
  fi
  rm -f "$out"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suite build-asan address,undefined $((365 * 24 * 3600))
run_tsan_suite
run_fuzz
# Packagers build Release (-O3): the programs must build, warnings as errors. Its tests are
# those above: the code of tests and benchmarks is compiled, warnings as errors, in the normal
# build and the sanitizer builds.
stage "Release build of the programs in build-release"
VELK_BUILD_TYPE=Release bash "$root/scripts/setup.sh" build-release "" programs ||
  failed "Release build of the programs: the build failed (see its output above)"
run_suite build "" 60
stage "done"
((${#failures[@]} == 0)) && exit 0
echo "== failed stages:"
printf '  %s\n' "${failures[@]}"
exit 1
