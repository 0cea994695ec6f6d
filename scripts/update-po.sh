#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Gathers every text a user reads into po/quarvel.pot (the program's and the window's code,
# the desktop entries, the AppStream data, the file type's name), and brings each language's
# catalogue in po/ up to date with it: new texts arrive untranslated, changed ones fuzzy, for
# a translator to finish. With --check, writes nothing and fails where a catalogue is behind.
set -euo pipefail
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."

pot=$(mktemp --suffix=.pot)
trap 'rm -f "$pot" "$pot".*' EXIT
mapfile -t sources < <(git ls-files -- 'engine/*.cpp' 'engine/*.h' 'settings/*.cpp' 'settings/*.h' \
  'form/*.cpp' 'form/*.h' 'instance/*.cpp' 'instance/*.h' 'window/*.cpp' 'window/*.h' 'app/*.cpp' 'app/*.h')
xgettext --from-code=UTF-8 --language=C++ --keyword=Tr --keyword=TrQ --keyword=N_ \
  --add-comments=TRANSLATORS: --package-name=quarvel --msgid-bugs-address=https://github.com/quarvel/quarvel/issues \
  --sort-by-file -o "$pot.code" "${sources[@]}"
xgettext --from-code=UTF-8 --language=Desktop --sort-by-file --omit-header -o "$pot.desktop" \
  packaging/io.github.quarvel.Quarvel.desktop.in packaging/io.github.quarvel.Quarvel.Join.desktop.in
xgettext --from-code=UTF-8 --sort-by-file --omit-header -o "$pot.xml" \
  packaging/io.github.quarvel.Quarvel.metainfo.xml packaging/quarvel-mime.xml
{
  printf '# The texts of Quarvel, for translators.\n# SPDX-License-Identifier: MIT\n'
  printf 'msgid ""\nmsgstr ""\n"Project-Id-Version: quarvel\\n"\n"Report-Msgid-Bugs-To: https://github.com/quarvel/quarvel/issues\\n"\n'
  printf '"PO-Revision-Date: 2026-12-16 00:00+0000\\n"\n"Language: \\n"\n"MIME-Version: 1.0\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Content-Transfer-Encoding: 8bit\\n"\n\n'
} > "$pot.head"
msgcat --use-first "$pot.head" "$pot.code" "$pot.desktop" "$pot.xml" -o "$pot"

if [ "${1:-}" = "--check" ]; then
  status=0
  # The texts, not where they stand: a line moved in the code needs no new template.
  texts() { msgcat --no-location --sort-output "$1" | grep -v '^"POT-Creation-Date'; }
  if ! diff -q <(texts "$pot") <(texts po/quarvel.pot) >/dev/null; then
    echo "po/quarvel.pot is behind the sources: run scripts/update-po.sh" >&2
    status=1
  fi
  for lang in $(cat po/LINGUAS); do
    msgmerge --quiet --no-fuzzy-matching "po/$lang.po" "$pot" -o "$pot.$lang"
    stats=$(msgfmt --check --statistics -o /dev/null "$pot.$lang" 2>&1)
    case "$stats" in
      *untranslated*|*fuzzy*) echo "po/$lang.po: $stats" >&2; status=1 ;;
    esac
  done
  exit $status
fi

cp "$pot" po/quarvel.pot
for lang in $(cat po/LINGUAS); do
  if [ -f "po/$lang.po" ]; then
    msgmerge --quiet --update --backup=none "po/$lang.po" po/quarvel.pot
  else
    msginit --no-translator --locale="$lang.UTF-8" -i po/quarvel.pot -o "po/$lang.po"
  fi
done
