#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build per user into a scratch home, then does what a desktop does with it:
# "Open with Quarvel" (the entry's Exec line with the file in place of %f), opening a first
# part (which joins its run) and opening any other file (which is none of Quarvel's
# business); then uninstalls it again.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_DIRS="$home/.local/share:$home/system" XDG_CURRENT_DESKTOP=GNOME \
  XDG_RUNTIME_DIR="$home" LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
# The system's folders would bring in whatever is installed there, Quarvel's own package
# among them: the desktop sees only the freedesktop types, and what this test installs.
mkdir -p "$home/system/mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$home/system/mime/packages/"
update-mime-database "$home/system/mime"
cmake --install "$build" --prefix "$home/.local" >/dev/null

share="$home/.local/share"
apps="$share/applications"
entry="$apps/io.github.quarvel.Quarvel.desktop"
join="$apps/io.github.quarvel.Quarvel.Join.desktop"
program="$home/.local/lib/quarvel/quarvel"
# Everything where the freedesktop and Debian rules put it.
installed=("$program" "$home/.local/bin/quarvel" "$entry" "$join" "$share/mime/packages/quarvel.xml"
  "$share/metainfo/io.github.quarvel.Quarvel.metainfo.xml" "$share/man/man1/quarvel.1.gz"
  "$share/doc/quarvel/copyright" "$share/doc/quarvel/changelog.gz"
  "$share/icons/hicolor/scalable/apps/io.github.quarvel.Quarvel.svg"
  "$share/bash-completion/completions/quarvel")
for size in 16 24 32 48 64 128 256; do
  installed+=("$share/icons/hicolor/${size}x${size}/apps/io.github.quarvel.Quarvel.png")
done
for f in "${installed[@]}"; do test -e "$f" || { echo "not installed: $f" >&2; exit 1; }; done
test -x "$program"
test "$(readlink -f "$home/.local/bin/quarvel")" = "$(readlink -f "$program")"
test -f "$share/icons/hicolor/icon-theme.cache"
grep -qx "Exec=$program %f" "$entry"
grep -qx "Exec=$program --desktop --merge --ask %F" "$join"
grep -qx "Icon=io.github.quarvel.Quarvel" "$entry"
! grep -q "^MimeType=" "$entry"
desktop-file-validate "$entry" "$join"
man -l "$share/man/man1/quarvel.1.gz" 2>&1 | grep -q "quarvel --split"
# The catalogues come along, and the program run through its link finds them.
for language in $(cat "$here/../po/LINGUAS"); do
  test -f "$share/locale/$language/LC_MESSAGES/quarvel.mo"
done
test "$(LC_ALL=fr_FR.UTF-8 "$home/.local/bin/quarvel" --help | head -1)" = "Utilisation : quarvel [FILE]"
grep -q "^Name\[de\]=Mit Quarvel" "$join"

# Default operation Split at 4 bytes a part, set as a user would have saved it.
printf '<CONFIG><TApplication><FormPrincipal defoperation="0" defspllitsize="4"/></TApplication></CONFIG>' \
  > "$home/.local/lib/quarvel/quarvel.xml"
mkdir "$home/My Files"
printf '0123456789' > "$home/My Files/notes.txt"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
file="$home/My Files/notes.txt"
eval "set -- ${exec_line/\%f/\"\$file\"}"
"$@"
test "$(cat "$home/My Files/notes.txt._1")" = "0123"
test "$(cat "$home/My Files/notes.txt._3")" = "89"
echo "installed per user and split through the desktop entry: ok"

# First parts have a type of their own, opened by the join entry; unknown binaries are not
# Quarvel's, so opening one starts nothing.
cd "$home/My Files"
printf 'first-' > "photo.jpg._1"
printf 'second' > "photo.jpg._2"
printf '%%PDF-1.4 looks like a PDF' > "report.pdf._1"
head -c 64 /dev/urandom > data.bin
test "$(xdg-mime query filetype photo.jpg._1)" = "application/x-quarvel-first-part"
test "$(xdg-mime query filetype report.pdf._1)" = "application/x-quarvel-first-part"
test "$(xdg-mime query default application/x-quarvel-first-part)" = "io.github.quarvel.Quarvel.Join.desktop"
case "$(xdg-mime query default application/octet-stream)" in *quarvel*) exit 1 ;; esac
# And an icon of their own, which the file manager finds in the user's icon theme.
gio info -a standard::icon photo.jpg._1 | grep -q "application-x-quarvel-first-part"
test -s "$home/.local/share/icons/hicolor/scalable/mimetypes/application-x-quarvel-first-part.svg"
gio open "$home/My Files/photo.jpg._1"
for _ in $(seq 100); do [ -s photo.jpg ] && break; sleep 0.1; done
test "$(cat photo.jpg)" = "first-second"
# Opened again over a file of that name, it asks first; with no display to ask on, the
# answer is No and the file stays.
printf 'newer' > photo.jpg
gio open "$home/My Files/photo.jpg._1"
sleep 1
test "$(cat photo.jpg)" = "newer"
if gio open "$home/My Files/data.bin" 2>/dev/null; then exit 1; fi
sleep 1
test ! -e data.bin._1
echo "a first part joins by opening it, other files are left alone: ok"

# Uninstalling removes every file the install put in place and the type with them; only
# the desktop's own caches and the user's settings stay.
cmake --build "$build" --target uninstall >/dev/null
for f in "${installed[@]}"; do
  if [ -e "$f" ] || [ -L "$f" ]; then echo "left behind: $f" >&2; exit 1; fi
done
left=$(find "$home/.local" -type f ! -path "$share/mime/*" ! -name mimeinfo.cache ! -name icon-theme.cache \
  ! -path "$home/.local/lib/quarvel/quarvel.xml")
[ -z "$left" ] || { echo "left behind: $left" >&2; exit 1; }
test "$(xdg-mime query filetype photo.jpg._1)" != "application/x-quarvel-first-part"
echo "uninstalled: ok"
