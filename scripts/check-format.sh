#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails, naming the places, when a C++ file does not match the repository's .clang-format.
# Without arguments: every C++ file of the tree (build folders and test fixtures aside).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
  mapfile -t files < <(find "$root" \( -path "$root/build*" -o -path "$root/.git" -o \
    -path "$root/tests/data" \) -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
else
  files=("$@")
fi
[ ${#files[@]} -gt 0 ] || { echo "no C++ files found under $root" >&2; exit 1; }
# The style file is the repository's, wherever the files lie.
clang-format --dry-run --Werror --style="file:$root/.clang-format" "${files[@]}"
echo "${#files[@]} files match .clang-format"
