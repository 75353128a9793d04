#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing) and builds one configuration.
# Usage: scripts/setup.sh [BUILD_DIR [SANITIZERS [TARGET...]]]   e.g. scripts/setup.sh build-asan address,undefined
# With targets, only those are built (and what they need); without, everything.
# VELK_BUILD_TYPE (Debug, RelWithDebInfo, Release) sets the build type of the folder; without it a
# new folder is RelWithDebInfo and an existing one keeps its own. CC and CXX choose the compilers
# of a new folder, as CMake does (e.g. CC=clang CXX=clang++).
set -euo pipefail
usage="usage: scripts/setup.sh [BUILD_DIR [SANITIZERS [TARGET...]]]
Installs the Debian packages the build needs (only those missing, with apt-get) and builds one
configuration into BUILD_DIR (default build): everything, or only the TARGETs and what they need
(\"programs\": the programs and tools). SANITIZERS is empty, address,undefined or thread.
VELK_BUILD_TYPE (Debug, RelWithDebInfo, Release) sets the build type; CC and CXX choose the
compilers of a new folder.
  e.g. scripts/setup.sh build-asan address,undefined"
misuse() { printf 'setup.sh: %s\n%s\n' "$1" "$usage" >&2; exit 2; }
case "${1:-}" in
  -h | --help) echo "$usage"; exit 0 ;;
  -*) misuse "unknown option '$1'" ;;
esac
case "${2:-}" in
  "" | address | undefined | address,undefined | undefined,address | thread) ;;
  *) misuse "unknown sanitizers '$2' (empty, address,undefined or thread)" ;;
esac
case "${VELK_BUILD_TYPE:-}" in
  "" | Debug | RelWithDebInfo | Release | MinSizeRel) ;;
  *) misuse "unknown VELK_BUILD_TYPE '$VELK_BUILD_TYPE' (Debug, RelWithDebInfo or Release)" ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(cmake ninja-build g++ pkg-config protobuf-compiler libprotobuf-dev libplist-dev
          libutf8proc-dev libssl-dev openssl googletest libgtest-dev libgmock-dev libbenchmark-dev
          util-linux passwd clang libclang-rt-14-dev mold libbpf-dev linux-libc-dev iptables iproute2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=${1:-build}
sanitize=${2:-}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
shift $(( $# < 2 ? $# : 2 ))
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake -S "$root" -B "$build" -G Ninja -DVELK_SANITIZE="$sanitize" \
  ${VELK_BUILD_TYPE:+-DCMAKE_BUILD_TYPE="$VELK_BUILD_TYPE"} >/dev/null
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
