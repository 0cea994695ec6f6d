#!/usr/bin/env bash
# Installs the build per user into a scratch home, then does what a file manager's
# "Open with Quarvel" does: runs the entry's Exec line with the file in place of %f.
set -euo pipefail
build="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cmake --install "$build" --prefix "$home/.local" >/dev/null

entry="$home/.local/share/applications/quarvel.desktop"
program="$home/.local/lib/quarvel/quarvel"
test -x "$program"
test -f "$home/.local/share/icons/hicolor/64x64/apps/quarvel.png"
test "$(readlink -f "$home/.local/bin/quarvel")" = "$(readlink -f "$program")"
grep -qx "Exec=$program %f" "$entry"
grep -qx "Icon=quarvel" "$entry"
grep -qx "Type=Application" "$entry"

# Default operation Split at 4 bytes a part, set as a user would have saved it.
printf '<CONFIG><TApplication><FormPrincipal defoperation="0" defspllitsize="4"/></TApplication></CONFIG>' \
  > "$home/.local/lib/quarvel/quarvel.xml"
mkdir "$home/My Files"
printf '0123456789' > "$home/My Files/notes.txt"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
file="$home/My Files/notes.txt"
eval "set -- ${exec_line/\%f/\"\$file\"}"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$home" \
  ASAN_OPTIONS=detect_leaks=0 "$@"
test "$(cat "$home/My Files/notes.txt._1")" = "0123"
test "$(cat "$home/My Files/notes.txt._3")" = "89"
echo "installed per user and split through the desktop entry: ok"
