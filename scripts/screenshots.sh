#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the README's pictures of the four pages from the real program on a private Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/app/quarvel}
# The dark pictures need Qt's GTK platform theme; without it they would be light ones under
# dark names.
if ! dpkg-query -W -f='${Status}' qt6-gtk-platformtheme 2>/dev/null | grep -q "install ok installed"; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends qt6-gtk-platformtheme xvfb openbox xdotool imagemagick
fi
# A display number nobody uses.
display=""
for n in $(seq 90 130); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
out=docs/screenshots
mkdir -p "$out"
work=$(mktemp -d)
cp "$program" "$work/quarvel"
cp "$(dirname "$program")/quarvel-window.so" "$work/"
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 & xvfb=$!
trap 'kill $xvfb $wm 2>/dev/null; rm -rf "$work"' EXIT
sleep 1
DISPLAY=$display openbox >/dev/null 2>&1 & wm=$!
sleep 1
# Each page once with the default light palette, and once under a dark desktop theme (GTK's
# Adwaita dark, through Qt's GTK platform theme: qt6-gtk-platformtheme).
shoot() {
  local suffix="$1"; shift
  rm -f "$work/quarvel.xml"
  env "$@" DISPLAY=$display XDG_RUNTIME_DIR="$work" ASAN_OPTIONS=detect_leaks=0 "$work/quarvel" >/dev/null 2>&1 &
  local window
  window=$(DISPLAY=$display timeout 20 xdotool search --sync --onlyvisible --name '^Quarvel$' | head -1)
  sleep 1
  # Tab centres within the client area, left to right.
  for page in "split 22" "merge 78" "configurations 158" "about 240"; do
    set -- $page
    DISPLAY=$display xdotool mousemove --window "$window" "$2" 10 click 1
    DISPLAY=$display xdotool mousemove --window "$window" 150 250
    sleep 0.5
    DISPLAY=$display import -frame -window "$window" "$out/$1$suffix.png"
  done
  DISPLAY=$display xdotool key --window "$window" alt+F4 || true
  sleep 1
}
shoot "" QT_QPA_PLATFORMTHEME=
shoot "-dark" QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark
echo "pictures in $out"
