#!/usr/bin/env bash
# Sets the machine up, builds, and runs the whole test suite: once in the normal build and once
# under AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

status=0
run_suite() {  # build dir, sanitizers
  bash "$root/scripts/setup.sh" "$1" "$2"
  echo "== tests in $1${2:+ ($2)}"
  (cd "$root/$1" && ctest --output-on-failure -j "$jobs") || status=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan address,undefined
run_suite build ""
exit $status
