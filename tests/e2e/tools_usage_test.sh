#!/usr/bin/env bash
# Every program and script a person runs keeps one convention: --help and -h print the usage on
# standard output and exit 0; a wrong use says first what was wrong, then prints the usage on
# standard error and exits 2, doing nothing else.
# Usage: tools_usage_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tools=("$build/velk-app" "$build/velk-flow-source" "$build/velk-codesign" "$build/velk-netstat"
       "$build/velk-systemextensionsctl" "$build/velk-filter" "$build/velk-inventory"
       "$build/velk-xpc-peer" "$build/velk-net-probe" "bash $scripts/with_stand_ins.sh"
       "bash $scripts/run.sh" "bash $scripts/setup.sh" "bash $scripts/test.sh" "bash $scripts/fuzz.sh"
       "bash $scripts/bundle.sh")
# Wrong uses, one line per program in the order above, "|" between them ("" is no arguments;
# the two background programs run when given none, so they have no such row).
misuses=(
  "|inventory|inventory launchitems|inventory --json launchItems|inventory -1|inventory 0|inventory 4|inventory 99999999999999999999|inventory 1 --timeout 99999999999|filter --seconds|filter svc --seconds 0|filter svc --bogus x|frobnicate"
  "|--bogus|svc script extra|-x"
  "|sign|frobnicate|verify|verify --requirment x file|create-identity --team T|create-identity --team abc --directory /nonexistent-velk/x"
  "|-anvl -p icmp|--bogus"
  "|lst|list extra"
  "--version|--help extra|serve"
  "--version|-h extra"
  "|bogus|client"
  "|connect|frobnicate tcp 127.0.0.1 1|connect sctp 127.0.0.1 1|connect tcp 127.0.0.1 0|connect tcp 127.0.0.1 1 --bogus"
  "|--place|--place a|--"
  "extra|--bogus"
  "--bogus|build-x memory"
  "extra|--bogus"
  "--bogus|--seconds|--seconds x|nosuchtarget"
  "|extra|--bogus"
)

for index in "${!tools[@]}"; do
  read -ra tool <<<"${tools[index]}"
  name=${tool[-1]##*/}
  for flag in --help -h; do
    timeout 60 "${tool[@]}" "$flag" >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" != 0 ] || ! grep -q '^usage' "$work/out" || [ -s "$work/err" ]; then
      fail "$name $flag: exit $status, stdout '$(head -2 "$work/out")', stderr '$(cat "$work/err")'"
    fi
  done
  IFS='|' read -ra uses <<<"${misuses[index]}"
  for use in "${uses[@]}"; do
    read -ra args <<<"$use"
    timeout 60 "${tool[@]}" "${args[@]}" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    if [ "$status" != 2 ] || ! grep -q '^usage' "$work/err" || [ -s "$work/out" ]; then
      fail "$name '$use': exit $status, stdout '$(head -2 "$work/out")', stderr '$(head -3 "$work/err")'"
    elif head -1 "$work/err" | grep -q '^usage'; then
      fail "$name '$use': the usage alone, without what was wrong"
    fi
  done
done

# What was wrong names the real fault: arguments, "|", a fixed text of the first line.
said=(
  "inventory launchitems|unknown inventory kind 'launchitems': launchItems, listeningSockets or systemExtensions, or the number 1, 2 or 3"
  "inventory --json launchItems|inventory takes its KIND first, then the options: '--json' came before it"
  "inventory -1|there is no inventory kind -1:"
  "inventory 4|there is no inventory kind 4:"
  "inventory 99999999999999999999|the number 99999999999999999999 is too large"
  "inventory 1 --timeout 99999999999|--timeout 99999999999 is too large: at most 2147483647 seconds"
  "filter svc --seconds 99999999999|--seconds 99999999999 is too large"
  "filter --block x svc|filter takes its SERVICE first, then the options: '--block' came before it"
)
for row in "${said[@]}"; do
  read -ra args <<<"${row%%|*}"
  first=$("$build/velk-app" "${args[@]}" 2>&1 </dev/null | head -1)
  [[ "$first" == *"${row#*|}"* ]] || fail "velk-app ${row%%|*}: said '$first'"
done
# The usage shows the answers velk-app prints and what becomes of a path with /../ in it.
"$build/velk-app" --help >"$work/out"
for text in '{"register":"YES"}' '{"blockList":"YES"}' '/../'; do
  grep -qF -- "$text" "$work/out" || fail "velk-app's usage does not mention $text"
done

[ "$failures" = 0 ] && echo "tools usage: all checks passed"
exit $((failures > 0))
