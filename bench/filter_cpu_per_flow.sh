#!/usr/bin/env bash
# CPU seconds that the real velk-filter spends on 10,000 new flows coming from P distinct running
# processes of one signed program, for P = 1,000 and P = 5,000: with more processes than the
# resolver's 4,096 cached tokens, every flow of the second run misses the resolver's cache, so
# the ratio shows what a miss costs against a hit. velk-filter runs signed in its bundle, with a
# registered velk-app whose block list names another path, so that every flow is resolved.
#
# Usage: bench/filter_cpu_per_flow.sh [BUILD_DIR]   (a normal build: scripts/setup.sh build "")
# Prints one line per run and the ratio. A figure, never a pass or fail; the machine's other load
# shows in it, so compare the two runs of one invocation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
flows=10000
stage=$(mktemp -d /tmp/velk-filter-cpu.XXXXXX)
pids=()      # velk-filter and velk-app
running=()   # the processes of the current run
cleanup() {
  for pid in "${running[@]}" "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$stage"
}
trap cleanup EXIT

source "$root/scripts/bundle.sh"
codesign=$build/velk-codesign
"$codesign" create-identity --team VELKBENCH1 --directory "$stage/identity" >/dev/null
export VELK_DEVELOPER_ROOT_CERTS=$stage/identity/developer-root.pem
export VELK_RUNTIME_DIR=$stage/runtime XDG_DATA_HOME=$stage/data
mkdir -p "$VELK_RUNTIME_DIR" "$XDG_DATA_HOME" "$stage/demo"
chmod 700 "$VELK_RUNTIME_DIR"
sign() { velk_sign "$codesign" "$stage/identity" "$1" "$2" >/dev/null; }

service=com.velk.filter
filter_bundle=$stage/Velk.app/Contents/Library/SystemExtensions/$service.systemextension/Contents
mkdir -p "$stage/Velk.app/Contents/MacOS" "$filter_bundle/MacOS"
app=$stage/Velk.app/Contents/MacOS/velk-app
filter=$filter_bundle/MacOS/velk-filter
cp "$build/velk-app" "$app" && sign velk-app "$app"
cp "$build/velk-filter" "$filter" && sign velk-filter "$filter"
velk_filter_info_plist "$service" >"$filter_bundle/Info.plist"
demo=$stage/demo/velk-demo
cp "$(command -v sleep)" "$demo" && sign velk-demo "$demo"

"$filter" 2>"$stage/filter.log" &
filter_pid=$!
pids+=("$filter_pid")
for _ in $(seq 1 100); do [ -S "$VELK_RUNTIME_DIR/$service.flows" ] && break; sleep 0.1; done
"$app" filter "$service" --block "$stage/demo/not-running" --seconds 3600 >/dev/null 2>&1 &
pids+=($!)
sleep 2  # registration and the block list

cpu_ticks() {  # user + system time of velk-filter, in clock ticks
  local stat fields
  stat=$(<"/proc/$filter_pid/stat")
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[11] + fields[12]))
}

declare -A seconds
started=no  # the filter is started once and stays started for both runs
for processes in 1000 5000; do
  running=()
  for _ in $(seq 1 "$processes"); do
    "$demo" 3600 &
    running+=($!)
  done
  script=$stage/flows-$processes
  {
    [ "$started" = yes ] || echo start
    for ((i = 0; i < flows; i++)); do
      printf 'flow id=6F1E5A2C-0D4B-4C8E-9A3F-%012X pid=%s host=192.0.2.10 port=443 protocol=6\n' \
        "$i" "${running[i % processes]}"
    done
  } >"$script"
  before=$(cpu_ticks)
  "$build/velk-flow-source" "$service" "$script" >"$stage/responses-$processes"
  after=$(cpu_ticks)
  started=yes
  answered=$(grep -c '^allow' "$stage/responses-$processes" || true)
  seconds[$processes]=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", t / hz}')
  echo "$flows flows from $processes processes: ${seconds[$processes]} s of velk-filter CPU ($answered allowed)"
  for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${running[@]}"; do wait "$pid" 2>/dev/null || true; done
  running=()
done
awk -v a="${seconds[5000]}" -v b="${seconds[1000]}" \
  'BEGIN{printf "ratio 5,000 : 1,000 processes = %.2fx\n", (b > 0 ? a / b : 0)}'
