#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: test_desktop_translations.sh PO_FOLDER MERGED_FOLDER
# Each language of the catalogues names and describes Quarvel in the merged desktop entries,
# the AppStream data and the file type, and the merged files still pass their own tools.
set -euo pipefail
po=$1 merged=$2
status=0
fail() { echo "$*" >&2; status=1; }
for language in $(cat "$po/LINGUAS"); do
  for entry in io.github.quarvel.Quarvel io.github.quarvel.Quarvel.Join; do
    for key in Name Comment; do
      grep -q "^$key\[$language\]=." "$merged/$entry.desktop.in" ||
        fail "$entry.desktop.in has no $key[$language]"
    done
  done
  grep -q "^GenericName\[$language\]=." "$merged/io.github.quarvel.Quarvel.desktop.in" ||
    fail "the main entry has no GenericName[$language]"
  grep -q "<summary xml:lang=\"$language\">" "$merged/io.github.quarvel.Quarvel.metainfo.xml" ||
    fail "the AppStream data has no summary in $language"
  grep -q "<comment xml:lang=\"$language\">" "$merged/quarvel-mime.xml" ||
    fail "the file type has no name in $language"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for entry in io.github.quarvel.Quarvel io.github.quarvel.Quarvel.Join; do
  sed 's|@QUARVEL_EXEC@|/usr/lib/quarvel/quarvel|' "$merged/$entry.desktop.in" > "$work/$entry.desktop"
  desktop-file-validate "$work/$entry.desktop" || fail "$entry.desktop does not validate"
done
exit $status
