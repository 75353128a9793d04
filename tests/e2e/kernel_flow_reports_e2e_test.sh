#!/usr/bin/env bash
# Reports of the kernel flow source end to end, as root, in two network namespaces the test makes
# (scripts/netns_pair.sh): velk-filter runs with VELK_FLOW_SOURCE=kernel in "local", real
# programs there (copies of velk-net-probe under their own names) exchange known amounts with an
# echo server in "remote", and velk-app prints the flow events. Checked: the closed event of each
# flow carries exactly the data bytes the program sent and received (1 byte and 1 MiB each way),
# a connection reset by its program gets its closed event, and a transfer kept going until a statistics event is seen gets that event before its closed
# event. No packet leaves the two namespaces.
# Usage: kernel_flow_reports_e2e_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
[ "$(id -u)" = 0 ] || { echo "skipped: needs root (network namespaces, netfilter rules, eBPF)"; exit 77; }
for tool in ip nsenter iptables-nft-restore ip6tables-nft-restore; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/setup.sh)"; exit 77; }
done
for program in velk-app velk-filter velk-codesign velk-net-probe; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing"; exit 1; }
done
scripts=$(dirname "$0")/../../scripts
source "$scripts/netns_pair.sh"
source "$scripts/bundle.sh"

velk_netns_sweep velkr
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  velk_netns_pair_remove
  [ -n "${VELK_KEEP_WORK:-}" ] && cp "$work/app.json" "$VELK_KEEP_WORK"
  rm -rf "$work"
}
trap "cleanup 2>/dev/null" EXIT
trap 'exit 130' INT TERM
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

velk_netns_pair_create velkr$$ || exit 1

service=com.velk.reports-e2e.$$
source "$(dirname "$0")/filter_scene.sh"
for name in one mib long reset; do cp "$build/velk-net-probe" "$work/bin/$name"; done

in_remote "$build/velk-net-probe" serve-echo 10.231.0.2 8081 >"$work/serve" 2>&1 &
pids+=($!)
VELK_FLOW_SOURCE=kernel in_local "$bundle/MacOS/velk-filter" 2>"$work/filter.log" &
pids+=($!)
for _ in $(seq 1 200); do
  grep -q "Kernel flow source on" "$work/filter.log" && [ -S "$work/run/$service" ] && break
  sleep 0.05
done
grep -q "Kernel flow source on" "$work/filter.log" || { fail "no kernel flow source: $(cat "$work/filter.log")"; exit 1; }
for why in "No socket-owner look-up is available" "No flow byte counts are available"; do
  if grep -q "$why" "$work/filter.log"; then
    echo "skipped: $(grep "$why" "$work/filter.log")"
    exit 77
  fi
done

"$work/app/velk-app" filter "$service" --json --seconds 60 >"$work/app.json" 2>"$work/app.err" &
pids+=($!)
for _ in $(seq 1 200); do grep -q blockList "$work/app.json" && break; sleep 0.05; done
for _ in $(seq 1 100); do grep -q listening "$work/serve" && break; sleep 0.05; done

events() {  # program, kind
  grep "\"flowEvent\":.*\"eventKind\":\"FLOW_EVENT_KIND_$2\".*\"executablePath\":\"$work/bin/$1\"" "$work/app.json"
}
count() {  # event line, field: the number, 0 when left out
  local value
  value=$(grep -oE "\"$2\":\"[0-9]+\"" <<<"$1" | grep -oE '[0-9]+')
  echo "${value:-0}"
}
check_closed() {  # program, sent, received
  local line
  for _ in $(seq 1 200); do line=$(events "$1" CLOSED) && break; sleep 0.05; done
  [ -n "$line" ] || { fail "$1: no closed event: $(grep flowEvent "$work/app.json")"; return; }
  [ "$(wc -l <<<"$line")" = 1 ] || fail "$1: more than one closed event"
  [ "$(count "$line" bytesSent)" = "$2" ] || fail "$1: bytes sent $(count "$line" bytesSent), expected $2"
  [ "$(count "$line" bytesReceived)" = "$3" ] || fail "$1: bytes received $(count "$line" bytesReceived), expected $3"
  events "$1" OPENED >/dev/null || fail "$1: no opened event"
}

for case in "one 1" "mib 1048576"; do
  read -r name bytes <<<"$case"
  got=$(in_local "$work/bin/$name" exchange 10.231.0.2 8081 "$bytes")
  [ "$got" = "sent $bytes received $bytes" ] || fail "$name exchange: '$got'"
  check_closed "$name" "$bytes" "$bytes"
done

# A connection its program resets (connect, then close with SO_LINGER 0) gets its closed event.
got=$(in_local "$work/bin/reset" connect tcp 10.231.0.2 8081)
[ "$got" = ok ] || fail "reset connect: '$got'"
check_closed reset 0 0

# Data keeps flowing until the first statistics event of the flow is out; then the program
# ends the exchange. Its counts are what it says it sent and received.
until_file=$work/statistics-seen
in_local "$work/bin/long" exchange 10.231.0.2 8081 65536 --until "$until_file" >"$work/long.out" &
long_pid=$!
pids+=("$long_pid")
for _ in $(seq 1 600); do events long STATISTICS >/dev/null && break; sleep 0.05; done
events long STATISTICS >/dev/null || fail "long: no statistics event while data flowed"
touch "$until_file"
wait "$long_pid"
read -r _ sent _ received <"$work/long.out"
check_closed long "${sent:-?}" "${received:-?}"
closed_at=$(grep -n "\"eventKind\":\"FLOW_EVENT_KIND_CLOSED\".*\"executablePath\":\"$work/bin/long\"" "$work/app.json" | cut -d: -f1)
last_statistics=$(grep -n "\"eventKind\":\"FLOW_EVENT_KIND_STATISTICS\".*\"executablePath\":\"$work/bin/long\"" "$work/app.json" | tail -1 | cut -d: -f1)
[ -n "$closed_at" ] && [ -n "$last_statistics" ] && [ "$last_statistics" -lt "$closed_at" ] ||
  fail "long: a statistics event after the closed event"

[ "$failures" = 0 ] && echo "kernel flow reports end to end: all checks passed"
exit $((failures > 0))
