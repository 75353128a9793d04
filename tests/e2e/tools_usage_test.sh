#!/usr/bin/env bash
# Every tool a person runs keeps one convention: --help and -h print the usage on standard output
# and exit 0; a wrong use prints it on standard error and exits 2, doing nothing else.
# Usage: tools_usage_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tools=("$build/velk-app" "$build/velk-flow-source" "$build/velk-codesign" "$build/velk-netstat"
       "$build/velk-systemextensionsctl" "bash $scripts/with_stand_ins.sh" "bash $scripts/run.sh")
# Wrong uses, one line per tool in the order above: arguments, then the status they must give.
misuses=(
  "|inventory|inventory nosuchkind|filter --seconds|filter svc --seconds 0|filter svc --bogus x"
  "|--bogus|svc script extra|-x"
  "|sign|frobnicate|verify|verify --requirment x file|create-identity --team T"
  "|-anvl -p icmp|--bogus"
  "|lst|list extra"
  "|--place|--place a|--"
  "extra|--bogus"
)

for index in "${!tools[@]}"; do
  read -ra tool <<<"${tools[index]}"
  name=${tool[-1]##*/}
  for flag in --help -h; do
    "${tool[@]}" "$flag" >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" != 0 ] || ! grep -q '^usage' "$work/out" || [ -s "$work/err" ]; then
      fail "$name $flag: exit $status, stdout '$(head -2 "$work/out")', stderr '$(cat "$work/err")'"
    fi
  done
  IFS='|' read -ra uses <<<"${misuses[index]}"
  for use in "${uses[@]}"; do
    read -ra args <<<"$use"
    "${tool[@]}" "${args[@]}" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    if [ "$status" != 2 ] || ! grep -q 'usage' "$work/err" || [ -s "$work/out" ]; then
      fail "$name '$use': exit $status, stdout '$(head -2 "$work/out")', stderr '$(head -3 "$work/err")'"
    fi
  done
done

grep -q launchItems <(bash -c "\"$build/velk-app\" inventory nosuchkind" 2>&1) ||
  fail "the usage of velk-app inventory does not list the kinds"

[ "$failures" = 0 ] && echo "tools usage: all checks passed"
exit $((failures > 0))
