#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the test build (sanitizers, warnings as errors) and runs
# every test. Real-window tests get a private Xvfb display with openbox, started here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_TESTS=ON \
  -DQUARVEL_SANITIZE=ON -DQUARVEL_WERROR=ON >/dev/null
cmake --build build-test

cleanup() { [ -z "${xpids:-}" ] || kill $xpids 2>/dev/null || true; }
trap cleanup EXIT
display=""
for n in $(seq 91 120); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xpids="$!"
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY="$display" openbox >/dev/null 2>&1 &
xpids="$xpids $!"
export QUARVEL_TEST_DISPLAY="$display"

ctest --test-dir build-test --output-on-failure -j2 "$@"
