#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts the program on the test display with a private session bus and accessibility bus,
# and runs a script on its window through AT-SPI: the script's name, then, where given, a
# library that slows every copy of the program's. Skipped (status 77) without the tools.
set -euo pipefail
program="$1"
script="$2"
slow="${3:-}"
here=$(cd "$(dirname "$0")" && pwd)
[ -n "${QUARVEL_TEST_DISPLAY:-}" ] || { echo "QUARVEL_TEST_DISPLAY is not set: skipped"; exit 77; }
/usr/bin/python3 -c "import pyatspi" 2>/dev/null || { echo "python3-pyatspi is missing: skipped"; exit 77; }
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || { echo "at-spi2-core is missing: skipped"; exit 77; }
work=$(mktemp -d)
chmod 700 "$work"
cp "$program" "$work/quarvel"
cp "$(dirname "$program")/quarvel-window.so" "$work/"
trap 'rm -rf "$work"' EXIT
export work launcher here script slow
dbus-run-session -- bash -c '
  "$launcher" --launch-immediately >/dev/null 2>&1 &
  launcher_pid=$!
  preload=()
  [ -z "$slow" ] || preload=(LD_PRELOAD="$slow" QUARVEL_TEST_COPY_DELAY_US=300000
                             ASAN_OPTIONS=verify_asan_link_order=0)
  env "${preload[@]}" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 DISPLAY="$QUARVEL_TEST_DISPLAY" \
    XDG_RUNTIME_DIR="$work" LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0" \
    "$work/quarvel" >/dev/null 2>&1 &
  program_pid=$!
  status=0
  /usr/bin/python3 "$here/$script" "$program_pid" "$work" || status=$?
  kill "$program_pid" "$launcher_pid" 2>/dev/null || true
  exit $status
' 2> >(grep -v "fd limit\|Activating service\|Successfully activated\|SpiRegistry daemon" >&2)
