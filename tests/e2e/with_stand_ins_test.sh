#!/usr/bin/env bash
# scripts/with_stand_ins.sh: files appear at existing and missing paths (two in one new folder
# under "/", a new folder chain beside real contents) while what was there stays visible, the
# command runs where it was started and its status comes back, nothing shows outside; and each
# wrong use is refused with a message before anything runs.
# Usage: with_stand_ins_test.sh BUILD_DIR
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/scripts/with_stand_ins.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

echo one >"$work/one"
echo two >"$work/two"
mkdir -p "$work/folder/sub"
echo kept >"$work/folder/sub/kept"
new_top=/velk-stand-in-test-$$
cd "$work/folder"
bash "$script" \
  --place "$work/one" "$new_top/LaunchDaemons/one.plist" \
  --place "$work/two" "$new_top/LaunchDaemons/two.plist" \
  --place "$work/one" "$work/folder/new/deeper/file" \
  --place "$work/two" "$work/folder/sub/kept" \
  -- bash -c '
    set -e
    [ "$(cat '"$new_top"'/LaunchDaemons/one.plist '"$new_top"'/LaunchDaemons/two.plist)" = "one
two" ]
    [ "$(cat new/deeper/file)" = one ]
    [ "$(cat sub/kept)" = two ]                      # an existing file, bound over
    [ "$PWD" = '"$work/folder"' ]
    [ -x /proc/self/exe ] && [ -e /dev/null ]        # mounts beneath "/" are still there
    [ -x /usr/bin/env ]                              # and so is the real content
    exit 7' >"$work/out" 2>&1
status=$?
cd "$work"
[ "$status" = 7 ] || { fail "placing: exit $status, expected the command's 7"; cat "$work/out"; }
[ ! -e "$new_top" ] || fail "$new_top shows outside the namespace"
[ ! -e "$work/folder/new" ] || fail "$work/folder/new shows outside the namespace"
[ "$(cat "$work/folder/sub/kept")" = kept ] || fail "the bound-over file changed outside"

# Wrong uses: exit 2, a message that names the problem, and the command never runs.
refused() {  # expected message piece, arguments...
  local words=$1
  shift
  bash "$script" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" != 2 ] || ! grep -qF -- "$words" "$work/err" || [ -s "$work/out" ]; then
    fail "$*: exit $got, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
  fi
}
refused "--place needs a FILE and a PATH" --place
refused "--place needs a FILE and a PATH" --place "$work/one" -- echo ran
refused "is not an absolute path" --place "$work/one" relative/file -- echo ran
refused "is not a readable file" --place "$work/missing" /tmp/x -- echo ran
refused "is a folder" --place "$work/one" /tmp -- echo ran
refused "is given twice" --place "$work/one" /velk-x --place "$work/two" /velk-x -- echo ran
refused "no COMMAND after --" --place "$work/one" /velk-x --
refused "expected --place FILE PATH or --" echo ran
refused "/proc is on the kernel's proc file system" --place "$work/one" /proc/velk-x/y -- echo ran
refused "/sys is on the kernel's sysfs file system" --place "$work/one" /sys/velk-x -- echo ran

[ "$failures" = 0 ] && echo "with_stand_ins.sh: all checks passed"
exit $((failures > 0))
