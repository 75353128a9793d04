#!/usr/bin/env bash
# Runs a command in a private mount namespace in which the given files appear at the given paths
# (the stand-ins of /usr/sbin/netstat and /usr/bin/systemextensionsctl, a launch item in a
# launch-item folder). Nothing changes outside the namespace.
#
# An existing path gets a bind mount. A missing one appears, with the folders it needs, through a
# cover of its nearest existing folder that shows the folder's real contents, and the mounts
# beneath it, with the new entries added (see cover). New entries the command makes in a covered
# folder stay in the namespace. Files placed in one folder share one cover. When the folder is
# "/", the cover is a new root, and the command runs chrooted into it in its working directory.
set -euo pipefail

usage="usage: with_stand_ins.sh [--place FILE PATH]... -- COMMAND [ARG...]
Runs COMMAND in a private mount namespace where each FILE appears at the absolute PATH (folders
that do not exist are made in the namespace only; no new file in a kernel file system such as
/proc or /sys). Needs root or user namespaces: an ordinary user's namespace is made in a user
namespace of its own, in which root's files show as nobody's, and velk-inventory's peer check
then refuses every velk-app."

misuse() {
  echo "with_stand_ins.sh: $1" >&2
  echo "$usage" >&2
  exit 2
}

if [ "${1:-}" != --inside ]; then
  case "${1:-}" in -h | --help) echo "$usage"; exit 0 ;; esac
  # Checked before anything is mounted, so that a mistake costs nothing.
  args=("$@")
  declare -A placed=()
  i=0
  while [ "${args[i]:-}" = --place ]; do
    ((i + 2 < ${#args[@]})) || misuse "--place needs a FILE and a PATH"
    source_file=${args[i + 1]} target=${args[i + 2]}
    [ "$source_file" != -- ] && [ "$target" != -- ] || misuse "--place needs a FILE and a PATH"
    [ -f "$source_file" ] && [ -r "$source_file" ] || misuse "$source_file is not a readable file"
    case "$target" in
      /*) ;;
      *) misuse "$target is not an absolute path: the namespace places files at absolute paths" ;;
    esac
    [ ! -d "$target" ] || misuse "$target is a folder: give the path of the file to place"
    # A new file is added by covering its nearest existing folder with a copy of its entries; a
    # folder of a kernel file system makes its entries as they are looked up, which no copy shows.
    if [ ! -e "$target" ]; then
      base=$(dirname "$target")
      while [ ! -e "$base" ]; do base=$(dirname "$base"); done
      kind=$(stat -f -c %T "$base" 2>/dev/null || true)
      case "$kind" in
        proc | sysfs | devpts | cgroupfs | cgroup2fs | debugfs | tracefs | securityfs | bpf_fs | \
          configfs | pstorefs | efivarfs | fusectl | mqueue | binfmt_misc | autofs | nsfs | selinux)
          misuse "cannot make $target: $base is on the kernel's $kind file system, whose entries the kernel makes itself, so no new file can be placed there (a file already there can be covered)" ;;
      esac
    fi
    [ -z "${placed[$target]:-}" ] || misuse "$target is given twice"
    placed[$target]=1
    i=$((i + 3))
  done
  [ "${args[i]:-}" = -- ] || misuse "expected --place FILE PATH or -- before the command"
  ((i + 1 < ${#args[@]})) || misuse "no COMMAND after --"

  scratch=$(mktemp -d)
  trap 'rmdir "$scratch"' EXIT
  as_root=()
  [ "$(id -u)" = 0 ] || as_root=(--map-root-user)
  status=0
  unshare --mount --propagation private "${as_root[@]}" \
    bash "$0" --inside "$(readlink /proc/self/ns/mnt)" "$scratch" "$@" || status=$?
  exit $status
fi

# Only ever mount in the namespace made above.
[ "$(readlink /proc/self/ns/mnt)" != "$2" ] || misuse "--inside is for the script's own use"
scratch=$3
shift 3
mount -t tmpfs -o mode=0755 velk-stand-ins "$scratch"

# The nearest existing folder of each missing target, and the targets under it.
declare -A missing_under=()
while [ "$1" = --place ]; do
  source_file=$(realpath "$2") target=$3
  shift 3
  if [ -e "$target" ]; then
    mount --bind "$source_file" "$target"
    continue
  fi
  base=$(dirname "$target")
  while [ ! -e "$base" ]; do base=$(dirname "$base"); done
  [ -d "$base" ] || misuse "$base is not a folder, so $target cannot be made"
  missing_under[$base]+="$source_file"$'\n'"$target"$'\n'
done
shift  # --

# The mount points strictly beneath BASE, outermost only (a recursive bind of one takes the
# mounts beneath it along), leaving out this script's own.
mounts_beneath() {
  local base=${1%/} point kept=()
  while read -r _ _ _ _ point _; do
    printf -v point '%b' "${point//\\/\\0}"
    case "$point" in "$base"/?*) ;; *) continue ;; esac
    case "$point" in "$scratch" | "$scratch"/*) continue ;; esac
    kept+=("$point")
  done </proc/self/mountinfo
  ((${#kept[@]})) || return 0
  printf '%s\n' "${kept[@]}" | sort -u |
    awk 'outer == "" || index($0, outer "/") != 1 { print; outer = $0 }'
}

# cover BASE: makes BASE show its real contents with the files missing under it added, prepared
# aside and then bound over BASE in one step (a cover of "/" stays aside, as the new root).
# Without mounts beneath BASE, the cover is an overlay, writable on a tmpfs of the namespace.
# An overlay cannot take mounts beneath its lower folder along (and in a user namespace may not
# lie over them), so otherwise the cover is a tmpfs holding a bind mount of every entry of BASE.
layers=0
cover() {
  local base=$1 layer entry name source_file target
  layers=$((layers + 1))
  layer=$scratch/layer.$layers
  mkdir "$layer"
  if [ -z "$(mounts_beneath "$base")" ]; then
    case "$base" in *[,:\\]*)
      echo "with_stand_ins.sh: cannot cover $base: its name holds a comma, colon or backslash" >&2
      exit 2 ;;
    esac
    mkdir "$scratch/added.$layers" "$scratch/upper.$layers" "$scratch/work.$layers"
    add_missing "$base" "$scratch/added.$layers"
    mount -t overlay velk-stand-in -o "lowerdir=$scratch/added.$layers:$base,\
upperdir=$scratch/upper.$layers,workdir=$scratch/work.$layers" "$layer"
  else
    mount -t tmpfs -o "mode=$(stat -c %a "$base")" velk-stand-in "$layer"
    shopt -s nullglob dotglob
    for entry in "${base%/}"/*; do
      name=$layer/${entry##*/}
      if [ -L "$entry" ]; then
        cp -P "$entry" "$name"
        continue
      fi
      if [ -d "$entry" ]; then mkdir "$name"; else : >"$name"; fi
      mount --rbind "$entry" "$name"
    done
    shopt -u nullglob dotglob
    add_missing "$base" "$layer"
  fi
  if [ "$base" = / ]; then
    new_root=$layer
  else
    mount --rbind "$layer" "$base"
  fi
}

# add_missing BASE INTO: copies the files missing under BASE, with their new folders, into INTO.
add_missing() {
  local base=${1%/} into=$2 source_file target
  while IFS= read -r source_file && IFS= read -r target; do
    [ -n "$target" ] || continue
    target=$into/${target#"$base"/}
    mkdir -p -m 0755 "$(dirname "$target")"
    cp "$source_file" "$target"
    chmod a+r "$target"
  done <<<"${missing_under[$1]}"
}

# Folders other than "/" first: covering "/" then takes their covers along.
new_root=""
for base in "${!missing_under[@]}"; do
  [ "$base" = / ] || cover "$base"
done
if [ -n "${missing_under[/]:-}" ]; then
  cover /
  exec "$(PATH=$PATH:/usr/sbin:/sbin command -v chroot)" "$new_root" env -C "$PWD" -- "$@"
fi
exec "$@"
