#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the test build (sanitizers, warnings as errors) and runs
# every test, then the same for a second build (clang, library assertions, more warnings),
# then what runs on more than one thread under ThreadSanitizer, and the clang-tidy checks.
# Real-window tests get a private Xvfb display with openbox, started here.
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

# A second configuration: clang, the C++ library's own checks (_GLIBCXX_ASSERTIONS) and
# warnings GCC's set leaves out, optimised, so that what one compiler or the sanitizers'
# build lets pass shows in the other.
cmake -S . -B build-clang -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARVEL_TESTS=ON -DQUARVEL_WERROR=ON \
  "-DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS -Wshadow -Wformat=2" >/dev/null
cmake --build build-clang
ctest --test-dir build-clang --output-on-failure -j2 "$@"
# A third: ThreadSanitizer, over what runs on more than one thread: the window, whose jobs
# run on a thread of their own, and the engine, which hashes and rebuilds on threads.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_TESTS=ON \
  -DQUARVEL_SANITIZE_THREADS=ON -DQUARVEL_WERROR=ON >/dev/null
cmake --build build-tsan --target test_mainwindow test_splitmerge test_par2 test_recovery
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp die_after_fork=0" \
  ctest --test-dir build-tsan --output-on-failure -j2 \
  -R '^(WindowTest|SplitMergeTest|Gf16Test|Par2NamesTest|Par2SetTest|RecoveryTest)\.|^test_mainwindow_realwindow$' "$@"
# The lint, with the compile commands of the clang build.
bash scripts/check-tidy.sh build-clang
