#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the checks of the repository's .clang-tidy on every C++ file of the program (and the
# program's headers they include), with the compile commands of a configured build folder
# (build-clang by default); fails, naming the places, on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-clang}" && pwd)
[ -f "$build/compile_commands.json" ] || { echo "no compile_commands.json in $build: configure it first" >&2; exit 1; }
cd "$root"
files=(engine/*.cpp settings/*.cpp form/*.cpp instance/*.cpp window/*.cpp app/*.cpp)
tidy=$(command -v clang-tidy || command -v clang-tidy-14)
# Two at a time: the machines this runs on have two cores or more.
if ! out=$(printf '%s\n' "${files[@]}" | xargs -P 2 -n 4 "$tidy" -p "$build" --quiet 2>&1); then
  grep -E "(warning|error):" <<<"$out" || echo "$out"
  echo "clang-tidy found the above" >&2
  exit 1
fi
echo "${#files[@]} files pass .clang-tidy"
