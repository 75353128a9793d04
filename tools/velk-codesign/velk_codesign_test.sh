#!/usr/bin/env bash
# The signing tool end to end: an identity of a team, a signed program that still runs, and
# verification that tells the right team, another team, an altered and an unsigned program apart.
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {  # description, expected exit status, command...
  local what=$1 want=$2
  shift 2
  "$@" >"$work/out" 2>&1
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: exit $got, expected $want"; cat "$work/out"; failures=$((failures + 1))
  fi
}

expect "identity of team A" 0 "$tool" create-identity --team ABCDE12345 --directory "$work/a"
expect "identity of team B" 0 "$tool" create-identity --team ZZZZZ99999 --directory "$work/b"
expect "an existing identity is not overwritten" 1 \
  "$tool" create-identity --team ABCDE12345 --directory "$work/a"
# A team a peer requirement could never match is refused, and nothing is made.
for team in "" abcde12345 "ABC DE" "ÄBC"; do
  "$tool" create-identity --team "$team" --directory "$work/bad" >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" != 2 ] || ! grep -qF -- "--team '$team': a team identifier is one or more of 0-9 and A-Z" \
    "$work/err" || [ -e "$work/bad" ]; then
    echo "FAIL: team '$team': exit $status, stderr '$(head -1 "$work/err")'"; failures=$((failures + 1))
  fi
done
cp /bin/true "$work/prog"
cp /bin/true "$work/unsigned"
expect "sign" 0 "$tool" sign --identifier velk-app \
  --certificate "$work/a/identity.cert.pem" --key "$work/a/identity.key.pem" "$work/prog"
expect "the signed program still runs" 0 "$work/prog"
expect "display" 0 "$tool" display "$work/prog"
for line in TeamIdentifier=ABCDE12345 Validity=valid; do
  grep -qx "$line" "$work/out" || { echo "FAIL: display lacks $line"; failures=$((failures + 1)); }
done

export VELK_DEVELOPER_ROOT_CERTS="$work/a/developer-root.pem"
requirement() { echo "anchor apple generic and identifier \"velk-app\" and certificate leaf[subject.OU] = \"$1\""; }
expect "own team satisfies the requirement" 0 \
  "$tool" verify --requirement "$(requirement ABCDE12345)" "$work/prog"
VELK_DEVELOPER_ROOT_CERTS="$work/b/developer-root.pem" \
  expect "a chain to an unconfigured root is no anchor" 1 \
  "$tool" verify --requirement "anchor apple generic" "$work/prog"
# Each failed verification says in words what is wrong, on standard error only.
says() {  # what, expected words, verify arguments...
  local what=$1 words=$2
  shift 2
  "$tool" verify "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" != 1 ] || [ -s "$work/out" ] || ! grep -qF -- "$words" "$work/err"; then
    echo "FAIL: $what: exit $got, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
    failures=$((failures + 1))
  fi
}
says "another team" "does not satisfy the requirement" \
  --requirement "$(requirement ZZZZZ99999)" "$work/prog"
says "a requirement that does not parse" "the requirement does not parse" \
  --requirement 'identifier "x' "$work/prog"
says "a missing file" "$work/none: no such file" "$work/none"
says "a folder" "$work/a: a folder, not a program file" "$work/a"
says "a device" "/dev/null: not a regular file" /dev/null
says "an unsigned program" "$work/unsigned: not signed" "$work/unsigned"
# display shows a signature; a file without one is an error, not a listing of "(none)".
"$tool" display "$work/unsigned" >"$work/out" 2>"$work/err"
status=$?
if [ "$status" != 1 ] || [ -s "$work/out" ] || ! grep -qF "$work/unsigned: not signed" "$work/err"; then
  echo "FAIL: display of an unsigned program: exit $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
  failures=$((failures + 1))
fi
# Bytes appended after the signature hide it from the platform, which must not read as never signed.
cp "$work/prog" "$work/appended"
printf 'more' >>"$work/appended"
says "bytes appended after signing" "altered since it was signed: 4 byte(s) were appended" \
  "$work/appended"
# Change one program byte (the first, inside the ELF magic) after signing.
printf 'X' | dd of="$work/prog" bs=1 seek=0 conv=notrunc status=none
says "an altered program" "altered since it was signed" "$work/prog"

[ "$failures" = 0 ] && echo "velk-codesign: all checks passed"
exit $((failures > 0))
