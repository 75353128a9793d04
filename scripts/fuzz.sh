#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with Clang (in build-fuzz, the whole build instrumented
# and under AddressSanitizer + UndefinedBehaviorSanitizer) and runs each target: every file of its
# regression folder once, then fuzzing from its seed corpus for a while. A crash, leak,
# out-of-memory or failed check in any target makes the script exit 1, and so does a time-out
# while fuzzing; the failing input is kept under build-fuzz/artifacts/TARGET/. The regression
# inputs are replayed without a time limit: what they check is their outcome, and a loaded machine
# may take many times longer over one than an idle one.
#
# Usage: scripts/fuzz.sh [--seconds N] [--parallel N] [--timeout N] [TARGET...]
#   --seconds N   how long each target fuzzes (default 5)
#   --parallel N  how many targets run at once (default 1; 0 for all)
#   --timeout N   seconds one input may take while fuzzing before it counts as a hang (default 20)
#   TARGET        names of fuzz/TARGET_fuzzer.cpp (default: all)
set -euo pipefail
usage="usage: scripts/fuzz.sh [--seconds N] [--parallel N] [--timeout N] [TARGET...]
Builds the libFuzzer targets of fuzz/ with Clang in build-fuzz and runs each: its regression
inputs, then fuzzing from its seed corpus.
  --seconds N   how long each target fuzzes (default 5)
  --parallel N  how many targets run at once (default 1; 0 for all)
  --timeout N   seconds one input may take while fuzzing before it counts as a hang
                (default 20; the regression inputs are replayed without a time limit)
  TARGET        names of fuzz/TARGET_fuzzer.cpp (default: all)"
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=5
parallel=1
timeout=20
targets=()
while (($#)); do
  case "$1" in
    --seconds | --parallel | --timeout)
      [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "fuzz.sh: $1 needs a number" >&2; echo "$usage" >&2; exit 2; }
      case "$1" in --seconds) seconds=$2 ;; --parallel) parallel=$2 ;; *) timeout=$2 ;; esac
      shift 2 ;;
    -h | --help) echo "$usage"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option '$1'" >&2; echo "$usage" >&2; exit 2 ;;
    *) [ -f "$root/fuzz/${1}_fuzzer.cpp" ] || {
         echo "fuzz.sh: no fuzz target '$1' (fuzz/${1}_fuzzer.cpp)" >&2; echo "$usage" >&2; exit 2; }
       targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for src in "$root"/fuzz/*_fuzzer.cpp; do
    name=$(basename "$src" _fuzzer.cpp)
    targets+=("$name")
  done
fi

# Limits per input: memory (also the cap of one allocation), and time while fuzzing only.
memory=(-rss_limit_mb=2048)

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "fuzz: skipped: clang/clang++ are not installed (scripts/setup.sh installs them)"
  exit 0
fi
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe_dir/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" \
    >/dev/null 2>&1; then
  echo "fuzz: skipped: clang++ cannot link libFuzzer with ASan+UBSan (scripts/setup.sh installs libclang-rt-14-dev)"
  exit 0
fi

echo "== fuzz targets in build-fuzz (clang, fuzzer+address+undefined): ${targets[*]}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVELK_FUZZ=ON -DVELK_BENCH=OFF \
  -DVELK_SANITIZE= >/dev/null
fuzzers=()
for t in "${targets[@]}"; do fuzzers+=(--target "${t}_fuzzer"); done
cmake --build "$build" -j "$(nproc)" "${fuzzers[@]}"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/fuzz-logs"

# Runs one target; its outcome line goes to fuzz-logs/TARGET.result, its output to TARGET.log.
run_target() {
  local t=$1
  local bin="$build/${t}_fuzzer" log="$build/fuzz-logs/$t.log" result="$build/fuzz-logs/$t.result"
  local artifacts="$build/artifacts/$t/" work="$build/corpus/$t"
  mkdir -p "$artifacts" "$work"
  : >"$log"
  local regression=()
  if [ -d "$root/fuzz/regression/$t" ]; then
    while IFS= read -r -d '' f; do regression+=("$f"); done \
      < <(find "$root/fuzz/regression/$t" -type f -print0 | sort -z)
  fi
  if ((${#regression[@]})); then
    if ! "$bin" "${memory[@]}" -timeout=0 -artifact_prefix="$artifacts" "${regression[@]}" \
        >>"$log" 2>&1; then
      echo "FAILED on a regression input (${#regression[@]} replayed)" >"$result"
      return
    fi
  fi
  local options=("${memory[@]}" -timeout="$timeout" -max_total_time="$seconds" -print_final_stats=1
                 -artifact_prefix="$artifacts")
  # An accepted block list keeps its store alive for the one-second report timer, so most policy
  # inputs end with more allocations than frees and libFuzzer would scan the whole heap after
  # each (ten times slower). Leaks still fail the run through LeakSanitizer's check at its end.
  [ "$t" = policy ] && options+=(-detect_leaks=0)
  [ -f "$root/fuzz/dict/$t.dict" ] && options+=(-dict="$root/fuzz/dict/$t.dict")
  local seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds+=("$root/fuzz/corpus/$t")
  if ! "$bin" "${options[@]}" "$work" "${seeds[@]}" >>"$log" 2>&1; then
    echo "FAILED while fuzzing" >"$result"
    return
  fi
  local runs cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  echo "ok: ${#regression[@]} regression inputs, ${runs:-?} executions in ${seconds}s, cov ${cov:-?}, ft ${ft:-?}" \
    >"$result"
}

((parallel > 0)) || parallel=${#targets[@]}
running=0
for t in "${targets[@]}"; do
  rm -f "$build/fuzz-logs/$t.result"
  run_target "$t" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${targets[@]}"; do
  result=$(cat "$build/fuzz-logs/$t.result" 2>/dev/null || echo "FAILED: no result")
  echo "fuzz: $t: $result"
  if [[ $result != ok:* ]]; then
    status=1
    echo "---- last lines of build-fuzz/fuzz-logs/$t.log (inputs kept in build-fuzz/artifacts/$t/)"
    tail -n 60 "$build/fuzz-logs/$t.log"
    echo "----"
  fi
done
exit $status
