#!/usr/bin/env bash
# Installs the build per user into a scratch home, then does what a desktop does with it:
# "Open with Quarvel" (the entry's Exec line with the file in place of %f), opening a first
# part (which joins its run) and opening any other file (which is none of Quarvel's
# business); then uninstalls it again.
set -euo pipefail
build=$(cd "$1" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_DIRS="$home/.local/share:/usr/share" XDG_CURRENT_DESKTOP=GNOME \
  XDG_RUNTIME_DIR="$home" ASAN_OPTIONS=detect_leaks=0
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
cmake --install "$build" --prefix "$home/.local" >/dev/null

apps="$home/.local/share/applications"
entry="$apps/quarvel.desktop"
program="$home/.local/lib/quarvel/quarvel"
test -x "$program"
test -f "$home/.local/share/icons/hicolor/64x64/apps/quarvel.png"
test "$(readlink -f "$home/.local/bin/quarvel")" = "$(readlink -f "$program")"
grep -qx "Exec=$program %f" "$entry"
grep -qx "Exec=$program --merge %F" "$apps/quarvel-join.desktop"
! grep -q "^MimeType=" "$entry"
desktop-file-validate "$entry" "$apps/quarvel-join.desktop"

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
test "$(xdg-mime query default application/x-quarvel-first-part)" = "quarvel-join.desktop"
case "$(xdg-mime query default application/octet-stream)" in *quarvel*) exit 1 ;; esac
gio open "$home/My Files/photo.jpg._1"
for _ in $(seq 100); do [ -s photo.jpg ] && break; sleep 0.1; done
test "$(cat photo.jpg)" = "first-second"
if gio open "$home/My Files/data.bin" 2>/dev/null; then exit 1; fi
sleep 1
test ! -e data.bin._1
echo "a first part joins by opening it, other files are left alone: ok"

# Uninstalling removes every file the install put in place and the type with them.
cmake --build "$build" --target uninstall >/dev/null
for f in "$program" "$home/.local/bin/quarvel" "$entry" "$apps/quarvel-join.desktop" \
         "$home/.local/share/mime/packages/quarvel.xml" \
         "$home/.local/share/icons/hicolor/64x64/apps/quarvel.png"; do
  if [ -e "$f" ] || [ -L "$f" ]; then echo "left behind: $f" >&2; exit 1; fi
done
test "$(xdg-mime query filetype photo.jpg._1)" != "application/x-quarvel-first-part"
echo "uninstalled: ok"
