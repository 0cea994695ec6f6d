#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion: options by verb, and after --merge only first parts (and folders);
# then the same as a user meets it, on a pseudo-terminal.
set -euo pipefail
completion=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source /usr/share/bash-completion/bash_completion
source "$completion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch a._1 b._2 c.txt v.7z.001 v.7z.002 g._01 g._001 n.01
mkdir d
words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _quarvel quarvel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
expect() {
  local want="$1"
  shift
  local got
  got=$(words "$@")
  [ "$got" = "$want" ] || { echo "quarvel ${*:2}: got '$got', wanted '$want'" >&2; exit 1; }
}
expect "a._1 d g._001 g._01 v.7z.001 " quarvel --merge ''
expect "a._1 b._2 c.txt d g._001 g._01 n.01 v.7z.001 v.7z.002 " quarvel --split ''
expect "--check " quarvel --c
expect "--checksum --checksum= " quarvel --split --c
expect "--ask --desktop --help --output --quiet --verbose --version " quarvel --merge --
expect "--merge " quarvel --m
expect "--repair " quarvel --re
expect "--recovery= " quarvel --split --rec
expect "--checksum=sfv --checksum=sha256 " quarvel --split --checksum=s
expect "--suffix-style=001 " quarvel --split --suffix-style=
expect "a._1 d g._001 g._01 v.7z.001 " quarvel --repair ''
expect "--desktop --help --quiet --verbose --version " quarvel --check --
expect "d " quarvel --split -o ''
expect "--name " quarvel --split --na
expect " " quarvel --split --name ''
echo "bash completion: ok"
python3 "$here/completion_pty.py" "$completion"
