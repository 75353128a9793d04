#!/usr/bin/env bash
# Sets the machine up, builds, and runs the whole test suite: once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency-heavy tests under ThreadSanitizer, the fuzz targets
# for a few seconds each, a Release build of the programs (built only), and last once in the
# normal build (so that CTest's summary ends the output). Exits non-zero when any test or fuzz
# target fails or the Release build does not build.
set -euo pipefail
case "$*" in
  "") ;;
  -h | --help)
    echo "usage: scripts/test.sh
Installs what the build needs and runs the whole test suite: the AddressSanitizer and
UndefinedBehaviorSanitizer build and its tests, the concurrency-heavy tests under ThreadSanitizer,
the fuzz targets for a few seconds each, a Release build (built only), then the normal build and
its tests. Exits non-zero when anything fails."
    exit 0 ;;
  *) echo "test.sh: takes no arguments (got '$*')" >&2; echo "usage: scripts/test.sh" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

status=0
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

run_suite() {  # build dir, sanitizers, what the monotonic clock reads in seconds
  bash "$root/scripts/setup.sh" "$1" "$2"
  stage "tests in $1${2:+ ($2)}"
  (cd "$root/$1" && with_clock_at "$3" ctest --output-on-failure -j "$jobs") || status=1
}

# The libraries whose tests exercise threads; only their test programs are built with TSan.
tsan_labels=(velk_dispatch velk_log velk_system velk_foundation velk_xpc velk_network_extension velk_filter
            velk_inventory)
run_tsan_suite() {
  bash "$root/scripts/setup.sh" build-tsan thread "${tsan_labels[@]/%/_test}"
  stage "concurrency tests in build-tsan (thread)"
  local pattern
  pattern="^($(IFS='|'; echo "${tsan_labels[*]}"))\$"
  (cd "$root/build-tsan" && ctest --output-on-failure -j "$jobs" -L "$pattern") || status=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suite build-asan address,undefined $((365 * 24 * 3600))
run_tsan_suite
# The fuzz targets, a few seconds each plus their regression inputs (scripts/fuzz.sh).
stage "fuzz targets"
bash "$root/scripts/fuzz.sh" --parallel "$jobs" || status=1
# Packagers build Release (-O3): the programs must build, warnings as errors. Its tests are
# those above: the code of tests and benchmarks is compiled, warnings as errors, in the normal
# build and the sanitizer builds.
stage "Release build of the programs in build-release"
VELK_BUILD_TYPE=Release bash "$root/scripts/setup.sh" build-release "" programs || status=1
run_suite build "" 60
stage "done"
exit $status
