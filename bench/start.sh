#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How fast the program starts: `--version`, and a split of a 10 KiB file into two parts (no
# display), for one build or several side by side (say, before and after a change), against
# GNU split doing the same, timed by hyperfine in one run, the parts removed before every run.
# Where the first build has bench/quarvel_cxx_start, a C++ program that only loads the shared
# C++ runtime and sets its locale runs in both as well: the floor under the start of any C++
# program here.
#
#     bash bench/start.sh build/app/quarvel [OTHER_BUILD/app/quarvel ...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: bench/start.sh PROGRAM..." >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }
work=$(mktemp -d /var/tmp/quarvel-start-XXXXXX)
trap 'rm -rf "$work"' EXIT
names=() versions=() splits=()
n=0
for program in "$@"; do
  n=$((n + 1))
  dir="$work/$n"
  mkdir -m 700 "$dir"
  cp "$program" "$dir/quarvel"
  module="$(dirname "$program")/quarvel-window.so"
  [ ! -e "$module" ] || cp "$module" "$dir/"
  # A split size that cuts the 10 KiB file into two parts.
  printf '<CONFIG><TApplication><FormPrincipal defoperation="0" defspllitsize="5120"/></TApplication></CONFIG>' \
    > "$dir/quarvel.xml"
  head -c 10240 /dev/urandom > "$dir/f"
  names+=("--command-name=$program")
  versions+=("$dir/quarvel --version")
  splits+=("$dir/quarvel --split $dir/f")
done
head -c 10240 /dev/urandom > "$work/g"
floor=()
cxx_start="$(dirname "$1")/../bench/quarvel_cxx_start"
if [ -x "$cxx_start" ]; then
  cp "$cxx_start" "$work/cxx_start"
  floor=(--command-name="C++ program doing nothing" "$work/cxx_start")
fi
export -n DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export XDG_RUNTIME_DIR="$work"
echo "quarvel --version"
hyperfine -N --warmup 20 --runs 300 "${names[@]}" --command-name="split --version" \
  "${versions[@]}" "split --version" "${floor[@]}"
echo "quarvel --split of 10 KiB into 2 parts"
hyperfine -N --warmup 20 --runs 300 --prepare "sh -c 'rm -f $work/*/f._* $work/*/f.sfv $work/g._*'" \
  "${names[@]}" --command-name="split -b 5120" "${splits[@]}" "split -b 5120 $work/g $work/g._" \
  "${floor[@]}"
