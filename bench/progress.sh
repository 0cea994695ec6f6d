#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the progress line costs: a split of 1 GiB into 4 parts on a terminal (a pseudo-
# terminal made by script), with the progress line and with -q, in one hyperfine run.
#
#     bash bench/progress.sh [build/app/quarvel] [FOLDER, /var/tmp by default]
set -euo pipefail
program=$(readlink -f "${1:-build/app/quarvel}")
command -v hyperfine >/dev/null || { echo "hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }
work=$(mktemp -d "${2:-/var/tmp}/quarvel-progress-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/quarvel"
head -c 1G /dev/urandom > "$work/big"
export -n DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export XDG_RUNTIME_DIR="$work"
hyperfine --warmup 2 --runs 15 --prepare "sh -c 'rm -f $work/big._*; sync'" \
  --command-name "progress line" "script -qec '$work/quarvel --split -b 256M $work/big' /dev/null" \
  --command-name "quiet" "script -qec '$work/quarvel --split -q -b 256M $work/big' /dev/null"
