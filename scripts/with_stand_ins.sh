#!/usr/bin/env bash
# Runs a command in a private mount namespace in which the given files appear at the given paths
# (for the stand-ins of /usr/sbin/netstat and /usr/bin/systemextensionsctl, or a launch item in
# the user's folder). Nothing changes outside the namespace: an existing path gets a bind mount,
# a missing one appears through a read-only overlay of its nearest existing folder, whose extra
# layer lives on a tmpfs of the namespace.
# Usage: scripts/with_stand_ins.sh [--place FILE PATH]... -- COMMAND [ARG...]
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  scratch=$(mktemp -d)
  trap 'rmdir "$scratch"' EXIT
  as_root=()
  [ "$(id -u)" = 0 ] || as_root=(--map-root-user)
  status=0
  unshare --mount --propagation private "${as_root[@]}" bash "$0" --inside "$scratch" "$@" || status=$?
  exit $status
fi

scratch=$2
shift 2
mount -t tmpfs -o mode=0755 velk-stand-ins "$scratch"
layers=0
while [ "${1:-}" = --place ]; do
  source=$(realpath "$2") target=$3
  shift 3
  if [ -e "$target" ]; then
    mount --bind "$source" "$target"
    continue
  fi
  base=$(dirname "$target")
  while [ ! -d "$base" ]; do base=$(dirname "$base"); done
  layers=$((layers + 1))
  layer=$scratch/$layers
  rest=${target#"$base"}
  mkdir -p "$layer$(dirname "$rest")"
  cp "$source" "$layer$rest"
  mount -t overlay velk-stand-in -o "lowerdir=$layer:$base" "$base"
done
[ "${1:-}" = -- ] || { echo "usage: with_stand_ins.sh [--place FILE PATH]... -- COMMAND [ARG...]" >&2; exit 64; }
shift
"$@"
