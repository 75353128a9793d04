#!/usr/bin/env bash
# How long a good velk-app waits to be served while 1,000 hostile connections are open, against the
# real velk-filter (at a descriptor limit of 1,024) and the real velk-inventory, for each kind of
# hostile connection a user without the signing key can make:
#   silent     the connecting process becomes the signed velk-app, a child keeps the sockets and
#              never answers a hello
#   userns     the same in user and PID namespaces of the attacker's making, the child answering
#              every hello with credentials that name velk-app
#   rewritten  a signed app that wrote into the code of a library it maps, answering every hello
# Every round starts 10 attacking processes of 100 connections each and, at once, the good client,
# whose connection so queues behind the hostile ones; a second good client follows while they
# are still open. The good client is velk-app itself for the filter (the time until it prints
# "register: YES", its start included) and, for the inventory service, which velk-app starts for
# itself alone, the test peer signed as velk-app asking for the launch items (the time until it
# prints the reply). The hostile velk-app processes run velk-app's inventory with a helper that
# never answers, so that they live; the rewritten kind is the test peer signed as velk-app, which
# velk-app cannot be made into without a library left mapped. The floor is the same client's wait
# with nothing hostile open, measured in the same run.
#
# As root it then plays three attacks of other users on the filter, whose good client is then the
# hardened velk-app (installed as scripts/bundle.sh installs it) of yet another user:
#   unhardened 10 users, each running the signed velk-app from a copy without the set-group-ID
#              bit, with a library preloaded (where a chain of calls into libc could steer it
#              without writing code), again and again
#   mappings   4 users, each running the test peer signed as velk-app with 65,000 one-page
#              mappings on 16 connections, again as soon as the filter has closed them
#   users      16 users, each holding 64 connections that never answer the hello (the connecting
#              process becomes the hardened test peer), renewed every half second
# Two waits of that client are given: velk-app's, its start included (which the attackers'
# processes slow down as much as anything the filter does), and the hardened test peer's, from
# the moment it is told to go, already started, to the filter's answer to register:.
#
# Usage: bench/xpc_hostile_peers.sh [BUILD_DIR [ROUNDS]]   (a normal build: scripts/setup.sh build "")
# Prints each round's waits and, per service and kind, the worst wait, the floor and the most
# descriptors and threads the service held. Figures, never a pass or fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}
attackers=10
connections=100
stage=$(mktemp -d /tmp/velk-hostile.XXXXXX)
chmod 755 "$stage"  # other users run programs from it
services=()  # velk-filter and velk-inventory
hostile=()   # the attacking processes of the current round
cleanup() {
  for group in "${hostile[@]}"; do kill -9 -- "-$group" 2>/dev/null || true; done
  for pid in "${services[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$stage"
}
trap cleanup EXIT

source "$root/scripts/bundle.sh"
codesign=$build/velk-codesign
"$codesign" create-identity --team VELKBENCH2 --directory "$stage/identity" >/dev/null
export VELK_DEVELOPER_ROOT_CERTS=$stage/identity/developer-root.pem
export VELK_RUNTIME_DIR=$stage/runtime XDG_DATA_HOME=$stage/data VELK_LOG_LEVEL=fault
mkdir -p "$VELK_RUNTIME_DIR" "$XDG_DATA_HOME"
chmod 711 "$VELK_RUNTIME_DIR"
sign() { velk_sign "$codesign" "$stage/identity" "$1" "$2" >/dev/null; }

filter_service=com.velk.filter
contents=$stage/Velk.app/Contents
filter_bundle=$contents/Library/SystemExtensions/$filter_service.systemextension/Contents
mkdir -p "$contents/MacOS" "$filter_bundle/MacOS" "$contents/XPCServices/velk-inventory.xpc/Contents/MacOS"
app=$contents/MacOS/velk-app
filter=$filter_bundle/MacOS/velk-filter
inventory=$contents/XPCServices/velk-inventory.xpc/Contents/MacOS/velk-inventory
peer=$stage/peer/velk-app  # the test peer, signed as velk-app
mkdir -p "$stage/peer"
cp "$build/velk-app" "$app" && sign velk-app "$app"
cp "$build/velk-filter" "$filter" && sign velk-filter "$filter"
cp "$build/velk-inventory" "$inventory" && sign velk-inventory "$inventory"
cp "$build/velk-xpc-peer" "$peer" && sign velk-app "$peer"
velk_filter_info_plist "$filter_service" >"$filter_bundle/Info.plist"
attacker=$build/velk-xpc-peer  # the attacker's own, unsigned
printf '#!/bin/sh\nexec sleep 3600\n' >"$stage/never-answers"
chmod +x "$stage/never-answers"
living_app=("$app" inventory launchItems --helper "$stage/never-answers" --timeout 3600)
# The attackers read this until the round ends (the script keeps both ends open).
mkfifo "$stage/hold"
exec 7<>"$stage/hold"

# As root, velk-app and the test peer signed as velk-app are installed hardened, the way the bundle
# installs velk-app, with unhardened copies for the attackers.
hardened_peer=$stage/hardened/velk-app
plain_app=$stage/plain/velk-app
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$stage/hardened" "$stage/plain"
  cp "$app" "$plain_app"
  cp "$peer" "$hardened_peer"
  velk_harden "$app" 64992 && velk_harden "$hardened_peer" 64992
  cp "$build/libvelk-xpc-preload.so" "$stage/plain/libpreload.so"
fi

# With a socket that other users may connect to.
(ulimit -n 1024 && umask 000 && exec "$filter") 2>"$stage/filter.log" &
services+=($!)
filter_pid=$!
inventory_service=velk-inventory.bench
"$peer" listen-exec "$inventory_service" "$inventory" 2>"$stage/inventory.log" &
services+=($!)
inventory_pid=$!
for socket in "$filter_service" "$inventory_service"; do
  for _ in $(seq 1 100); do [ -S "$VELK_RUNTIME_DIR/$socket" ] && break; sleep 0.05; done
  [ -S "$VELK_RUNTIME_DIR/$socket" ] || { echo "no service at $socket" >&2; exit 1; }
done

# Milliseconds until the good client's first line; the line must say it was served.
good_client() {  # filter|inventory|other (velk-app of another user, with the filter)
  local start end line
  start=$(date +%s%N)
  if [ "$1" = other ]; then
    coproc CLIENT { setpriv --reuid=64960 --regid=64960 --clear-groups \
                      "$app" filter "$filter_service" --seconds 1 2>/dev/null; }
  elif [ "$1" = filter ]; then
    coproc CLIENT { "$app" filter "$filter_service" --seconds 1 2>/dev/null; }
  else
    coproc CLIENT { "$peer" inventory "$inventory_service" 1 2>/dev/null; }
  fi
  # velk-app may print the drop report the filter sends on registration first.
  while read -r line <&"${CLIENT[0]}"; do
    case $line in "register: "* | "reply "* | "error "*) break ;; esac
  done || line=""
  end=$(date +%s%N)
  wait "$CLIENT_PID" 2>/dev/null || true
  case $line in
    "register: YES" | "reply "*) echo $(((end - start) / 1000000)) ;;
    *) echo "not-served($line)" ;;
  esac
}

# Milliseconds from telling a started hardened client of another user to go until the filter
# answers its register:.
ready_client() {
  local line
  coproc READY { setpriv --reuid=64960 --regid=64960 --clear-groups \
                   "$hardened_peer" timed-register "$filter_service" 2>/dev/null; }
  echo go >&"${READY[1]}"
  read -r line <&"${READY[0]}" || line=""
  wait "$READY_PID" 2>/dev/null || true
  case $line in
    "register: YES "*) echo "${line##* }" ;;
    *) echo "not-served($line)" ;;
  esac
}

# Each attacker in a process group of its own (its velk-app, the app's helper and the child that
# keeps the sockets join it), so that the round ends with all of them.
start_attack() {  # kind service
  hostile=()
  local i
  for i in $(seq 1 "$attackers"); do
    case $1 in
      silent | userns)
        # A runtime folder of its own for the app's helper socket, which is named after the
        # app's process ID: 1 in every PID namespace of the userns kind.
        mkdir -p -m 700 "$stage/own.$i"
        setsid "$attacker" hostile "$1" "$2" "$connections" \
          /usr/bin/env VELK_RUNTIME_DIR="$stage/own.$i" "${living_app[@]}" <"$stage/hold" \
          >"$stage/closed.$i" 2>/dev/null &
        ;;
      rewritten)
        setsid "$peer" hostile rewritten "$2" "$connections" <"$stage/hold" >"$stage/closed.$i" 2>/dev/null &
        ;;
    esac
    hostile+=($!)
  done
}

# The attacks of other users, each user a process group of its own that plays its part again and
# again until the round ends.
as_user() {  # uid command...
  local uid=$1
  shift
  setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
}
start_users_attack() {  # kind service
  hostile=()
  local i
  case $1 in
    unhardened)
      for i in $(seq 1 10); do
        setsid bash -c 'while :; do "$@" >/dev/null 2>&1; done' attack \
          setpriv --reuid=$((65000 + i)) --regid=$((65000 + i)) --clear-groups \
          env LD_PRELOAD="$stage/plain/libpreload.so" "$plain_app" filter "$2" --seconds 1 \
          </dev/null >/dev/null 2>&1 &
        hostile+=($!)
      done
      ;;
    mappings)
      for i in $(seq 1 4); do
        setsid bash -c 'while :; do "$@"; done' attack \
          setpriv --reuid=$((65100 + i)) --regid=$((65100 + i)) --clear-groups \
          "$peer" hostile mappings "$2" 16 65000 <"$stage/hold" >>"$stage/closed.$i" 2>/dev/null &
        hostile+=($!)
      done
      ;;
    users)
      for i in $(seq 1 16); do
        setsid bash -c 'while :; do sleep 0.5 | "$@"; done' attack \
          setpriv --reuid=$((65200 + i)) --regid=$((65200 + i)) --clear-groups \
          "$attacker" hostile silent "$2" 64 "$hardened_peer" idle >>"$stage/closed.$i" 2>/dev/null &
        hostile+=($!)
      done
      ;;
  esac
}

stop_attack() {
  local group
  for group in "${hostile[@]}"; do kill -9 -- "-$group" 2>/dev/null || true; done
  wait "${hostile[@]}" 2>/dev/null || true
  hostile=()
  sleep 6  # past the hello deadline: the service has let go of everything
}

peak() {  # pid seconds: the most descriptors and threads the process held, sampled every 10 ms
  local fds=0 threads=0 n t
  local until=$(($(date +%s%N) + $2 * 1000000000))
  while [ "$(date +%s%N)" -lt "$until" ]; do
    n=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
    t=$(ls "/proc/$1/task" 2>/dev/null | wc -l)
    ((n > fds)) && fds=$n
    ((t > threads)) && threads=$t
    sleep 0.01
  done
  echo "$fds $threads"
}

for service in filter inventory; do
  if [ "$service" = filter ]; then name=$filter_service pid=$filter_pid; else name=$inventory_service pid=$inventory_pid; fi
  floor=10000
  for _ in $(seq 1 "$rounds"); do
    wait_ms=$(good_client "$service")
    [[ $wait_ms =~ ^[0-9]+$ ]] && ((wait_ms < floor)) && floor=$wait_ms
  done
  for kind in silent userns rewritten; do
    worst=0 fds=0 threads=0 unserved=0
    for round in $(seq 1 "$rounds"); do
      peak "$pid" 3 >"$stage/peak" &
      sampler=$!
      start_attack "$kind" "$name"
      first=$(good_client "$service")
      sleep 1
      second=$(good_client "$service")
      wait "$sampler"
      read -r f t <"$stage/peak"
      ((f > fds)) && fds=$f
      ((t > threads)) && threads=$t
      closed=$(cat "$stage"/closed.* 2>/dev/null | grep -c '^closed' || true)
      echo "$service $kind round $round: good client waited ${first} ms, then ${second} ms; $closed of $((attackers * connections)) hostile connections closed by the service so far"
      for w in "$first" "$second"; do
        if [[ $w =~ ^[0-9]+$ ]]; then ((w > worst)) && worst=$w; else unserved=$((unserved + 1)); fi
      done
      stop_attack
    done
    echo "== $service, 1,000 $kind connections: worst wait ${worst} ms (floor ${floor} ms with none open), $unserved not served; the service held at most $fds descriptors and $threads threads"
  done
done

if [ "$(id -u)" != 0 ]; then
  echo "== the attacks of other users: not run (they take root: other users, a set-group-ID velk-app)"
  exit 0
fi
worst_of() {  # the largest of the waits given; "not-served" ones counted apart
  local w worst=0 unserved=0
  for w in "$@"; do
    if [[ $w =~ ^[0-9]+$ ]]; then ((w > worst)) && worst=$w; else unserved=$((unserved + 1)); fi
  done
  echo "$worst $unserved"
}
floors=() ready_floors=()
for _ in $(seq 1 "$rounds"); do
  floors+=("$(good_client other)")
  ready_floors+=("$(ready_client)")
done
# The floor is the best of the rounds with nothing hostile open.
floor=$(printf '%s\n' "${floors[@]}" | grep -E '^[0-9]+$' | sort -n | head -1)
ready_floor=$(printf '%s\n' "${ready_floors[@]}" | grep -E '^[0-9]+$' | sort -n | head -1)
ratio() { awk -v w="$1" -v f="$2" 'BEGIN { printf "%.1f", (f > 0 ? w / f : w) }'; }
for kind in unhardened mappings users; do
  fds=0 threads=0 waits=() readies=()
  for round in $(seq 1 "$rounds"); do
    peak "$filter_pid" 3 >"$stage/peak" &
    sampler=$!
    start_users_attack "$kind" "$filter_service"
    sleep 0.5  # the attack under way
    first=$(good_client other)
    ready=$(ready_client)
    sleep 0.5
    second=$(good_client other)
    ready2=$(ready_client)
    wait "$sampler"
    read -r f t <"$stage/peak"
    ((f > fds)) && fds=$f
    ((t > threads)) && threads=$t
    echo "filter $kind round $round: velk-app of another user waited ${first} ms, then ${second} ms; the started client ${ready} ms, then ${ready2} ms"
    waits+=("$first" "$second")
    readies+=("$ready" "$ready2")
    stop_attack
  done
  read -r worst unserved < <(worst_of "${waits[@]}")
  read -r ready_worst ready_unserved < <(worst_of "${readies[@]}")
  echo "== filter, $kind: another user's velk-app waited at worst ${worst} ms, $(ratio "$worst" "$floor") times its ${floor} ms with no attack (start included); the started client at worst ${ready_worst} ms, $(ratio "$ready_worst" "$ready_floor") times its ${ready_floor} ms; $((unserved + ready_unserved)) not served; the filter held at most $fds descriptors and $threads threads"
done
echo "== block lists the filter took in all: $(grep -c "Block list holds" "$stage/filter.log" || true) (the good clients send none)"
