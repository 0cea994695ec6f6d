#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages a build needs, and those the tests need with --tests.
# Asks apt only when something is missing, so a second run costs a fraction of a second.
set -euo pipefail

# libssl3: its libcrypto computes checksums, loaded when one is asked for.
# file and dpkg-dev: what the package command of docs/user-guide.md (CPack's DEB generator, with the
# dependencies worked out by dpkg-shlibdeps) needs.
packages=(cmake ninja-build g++ qt6-base-dev libexpat1-dev libssl3 file dpkg-dev)
if [ "${1:-}" = "--tests" ]; then
  packages+=(clang-format bash-completion libgtest-dev xvfb openbox xdotool imagemagick x11-utils clang clang-tidy libclang-rt-14-dev p7zip-full
             xdg-utils desktop-file-utils shared-mime-info libglib2.0-bin gtk-update-icon-cache
             appstream groff-base man-db dpkg-dev lintian python3-pyatspi at-spi2-core dbus-daemon)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
