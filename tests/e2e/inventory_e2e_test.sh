#!/usr/bin/env bash
# velk-inventory end to end: a signed velk-app starts the signed helper with its socket and asks
# for each kind of inventory, in a private mount namespace where the netstat and
# systemextensionsctl stand-ins and one launch item are in place. Peers the helper must refuse
# (unsigned, another team) get no inventory, and neither does anyone from an unsigned helper.
# Usage: inventory_e2e_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
listener=""
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Without root, the stand-ins' mount namespace needs a user namespace of its own, and in it every
# file of root's belongs to nobody: the helper's peer check, which lets code be mapped only from
# files that root alone can change, then refuses every velk-app.
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: needs root (without it the stand-ins' namespace shows root's files as nobody's)"
  exit 77
fi

for program in velk-app velk-inventory velk-codesign velk-netstat velk-systemextensionsctl; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing"; exit 1; }
done

# Two teams; velk-app and velk-inventory signed by team A, and the copies the helper must refuse.
codesign=$build/velk-codesign
"$codesign" create-identity --team ABCDE12345 --directory "$work/team-a" >/dev/null || exit 1
"$codesign" create-identity --team ZZZZZ99999 --directory "$work/team-b" >/dev/null || exit 1
source "$(dirname "$0")/../../scripts/bundle.sh"
sign() { velk_sign "$codesign" "$work/$2" "$1" "$3" || fail "signing $3"; }  # identifier, team, file
mkdir "$work/a" "$work/b" "$work/unsigned"
cp "$build/velk-app" "$build/velk-inventory" "$work/a/"
cp "$build/velk-app" "$work/b/"
cp "$build/velk-app" "$build/velk-inventory" "$work/unsigned/"
sign velk-app team-a "$work/a/velk-app"
sign velk-inventory team-a "$work/a/velk-inventory"
sign velk-app team-b "$work/b/velk-app"
# Both teams' roots are trusted: team B is refused for its team, not for its anchor.
cat "$work/team-a/developer-root.pem" "$work/team-b/developer-root.pem" >"$work/roots.pem"
export VELK_DEVELOPER_ROOT_CERTS=$work/roots.pem
export VELK_RUNTIME_DIR=$work/run

# One launch item in the user's own folder (placed in the namespace only).
home=$(getent passwd "$(id -u)" | cut -d: -f6)
cat >"$work/com.velk.e2e.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.velk.e2e</string>
	<key>ProgramArguments</key>
	<array><string>/bin/sh</string></array>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
PLIST
item=$home/Library/LaunchAgents/com.velk.e2e.plist

# A process holding a TCP listener and a UDP socket on the loopback address.
perl -MIO::Socket::INET -e '
  my $t = IO::Socket::INET->new(Listen => 5, LocalAddr => "127.0.0.1", LocalPort => 0,
                                Proto => "tcp") or die "tcp: $!";
  my $u = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Proto => "udp")
    or die "udp: $!";
  open(my $out, ">", "$ARGV[0].part") or die; print $out $t->sockport, " ", $u->sockport, "\n";
  close $out; rename("$ARGV[0].part", $ARGV[0]) or die;
  sleep 600;' "$work/ports" &
listener=$!
for _ in $(seq 1 100); do
  [ -s "$work/ports" ] || ! kill -0 "$listener" 2>/dev/null && break
  sleep 0.1
done
read -r tcp_port udp_port <"$work/ports" || { echo "FAIL: no listener process"; exit 1; }
perl_path=$(readlink "/proc/$listener/exe")

in_namespace() {  # velk-app, output file, arguments...
  local app=$1 out=$2
  shift 2
  bash "$root/scripts/with_stand_ins.sh" \
    --place "$build/velk-netstat" /usr/sbin/netstat \
    --place "$build/velk-systemextensionsctl" /usr/bin/systemextensionsctl \
    --place "$work/com.velk.e2e.plist" "$item" \
    -- "$app" inventory "$@" >"$out" 2>"$out.err"
}
expect_status() {  # what, expected exit status, velk-app, arguments...
  local what=$1 want=$2 app=$3
  shift 3
  in_namespace "$app" "$work/out" "$@"
  local got=$?
  if [ "$got" != "$want" ]; then
    fail "$what: exit $got, expected $want"; cat "$work/out" "$work/out.err"
    return 1
  fi
}
has() {  # what, a fixed text the last output must contain
  grep -qF -- "$2" "$work/out" || { fail "$1: no '$2' in"; cat "$work/out"; }
}
# The sockets { ... } block of the process that owns `port`, as one line.
socket_block() {  # port
  tr -d '\n' <"$work/out" | grep -o "sockets {[^}]*local_port: $1 *executable {[^}]*}" | head -1
}

app=$work/a/velk-app
if expect_status "launch items" 0 "$app" launchItems; then
  has "launch items" "status: INVENTORY_STATUS_COMPLETE"
  has "launch items" "identifier: \"$item\""
  has "launch items" 'label: "com.velk.e2e"'
  has "launch items" 'path: "/bin/sh"'
  has "launch items" "run_at_load: true"
fi

if expect_status "listening sockets" 0 "$app" listeningSockets; then
  has "listening sockets" "status: INVENTORY_STATUS_COMPLETE"
  for port in "$tcp_port" "$udp_port"; do
    block=$(socket_block "$port")
    for want in "process_id: $listener" 'local_address: "127.0.0.1"' "path: \"$perl_path\""; do
      [[ "$block" == *"$want"* ]] || { fail "socket of port $port lacks '$want': $block"; cat "$work/out"; }
    done
  done
  [[ "$(socket_block "$tcp_port")" == *TRANSPORT_PROTOCOL_TCP* ]] || fail "port $tcp_port is not TCP"
  [[ "$(socket_block "$udp_port")" == *TRANSPORT_PROTOCOL_UDP* ]] || fail "port $udp_port is not UDP"
fi

if expect_status "system extensions" 0 "$app" systemExtensions; then
  has "system extensions" "status: INVENTORY_STATUS_COMPLETE"
  has "system extensions" 'identifier: "com.velk.filter"'
fi

# Without CAP_SYS_PTRACE velk-app stays dumpable, so the helper (no more privileged) still checks it.
if [ "$(id -u)" = 0 ]; then
  printf '#!/bin/sh\nexec setpriv --bounding-set -sys_ptrace "%s" "$@"\n' "$app" >"$work/app-without-ptrace"
  chmod +x "$work/app-without-ptrace"
  expect_status "velk-app without CAP_SYS_PTRACE" 0 "$work/app-without-ptrace" systemExtensions
fi

# exit 3: no reply, the connection is refused. A refused application says what to change: its
# signature, the roots to trust, the helper, or where it runs.
says() {  # what, a fixed text standard error must contain
  grep -qF -- "$2" "$work/out.err" || { fail "$1: no '$2' in"; cat "$work/out.err"; }
}
expect_status "unsigned velk-app" 3 "$work/unsigned/velk-app" 1 --helper "$work/a/velk-inventory"
says "unsigned velk-app" "is not signed by a team"
VELK_DEVELOPER_ROOT_CERTS= expect_status "no trusted roots" 3 "$app" 1
says "no trusted roots" "VELK_DEVELOPER_ROOT_CERTS is not set"
VELK_DEVELOPER_ROOT_CERTS=$work/none.pem expect_status "roots in no file" 3 "$app" 1
says "roots in no file" "VELK_DEVELOPER_ROOT_CERTS names $work/none.pem, where there is no file"
expect_status "velk-app of another team" 3 "$work/b/velk-app" 1 --helper "$work/a/velk-inventory"
expect_status "unsigned helper refuses everyone" 3 "$app" 1 --helper "$work/unsigned/velk-inventory"
says "unsigned helper" "Cannot authenticate the app without a signed Team identity"
says "unsigned helper" "the helper $work/unsigned/velk-inventory is not signed by a team"
# In a user namespace that maps no ID to root, as an ordinary user's stand-ins need, root's files
# belong to nobody, and the helper refuses every velk-app.
if unshare --user true 2>/dev/null; then
  unshare --user "$app" inventory launchItems >"$work/out" 2>"$work/out.err"
  status=$?
  [ "$status" = 3 ] || fail "root's files as nobody's: exit $status, expected 3"
  says "root's files as nobody's" "velk-app: root's files belong to nobody here"
  says "root's files as nobody's" "refuses every velk-app here: place the stand-ins as root"
fi

# A failed collection tells what to do: here, the stand-in of netstat to place.
printf '#!/bin/sh\nexit 1\n' >"$work/failing"
chmod +x "$work/failing"
bash "$root/scripts/with_stand_ins.sh" --place "$work/failing" /usr/sbin/netstat \
  -- "$app" inventory listeningSockets >"$work/out" 2>"$work/out.err"
status=$?
[ "$status" = 5 ] || fail "netstat failing: exit $status, expected 5"
says "netstat failing" "inventory INVENTORY_STATUS_UNAVAILABLE: netstat_failed"
says "netstat failing" "scripts/with_stand_ins.sh --place build/velk-netstat /usr/sbin/netstat"
says "netstat failing" "as root: for an ordinary user the stand-ins' namespace needs a user namespace"

[ "$failures" = 0 ] && echo "inventory end to end: all checks passed"
exit $((failures > 0))
