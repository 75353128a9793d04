#!/usr/bin/env bash
# Sets the machine up, builds, and runs the system end to end on this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" build ""
echo "run: built into $root/build"
