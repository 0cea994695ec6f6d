#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages a build needs, and those the tests need with --tests.
# Asks apt only when something is missing, so a second run costs a fraction of a second.
set -euo pipefail

# libssl3: its libcrypto computes checksums, loaded when one is asked for.
# file and dpkg-dev: what the package command of docs/user-guide.md (CPack's DEB generator, with the
# dependencies worked out by dpkg-shlibdeps) needs.
# gettext and appstream: msgfmt compiles the catalogues and merges them into the desktop files
# (by appstream's rules for its data). qt6-translations-l10n: Qt's own buttons translated.
# libisal2: ISA-L's CRC-32 for the .sfv files, loaded when a checksum is made.
# par2 (with --tests): the reference PAR2 client, which checks and repairs the sets written.
# libxcb1-dev: the window reads the accessibility bus's address from the X display.
packages=(cmake ninja-build g++ qt6-base-dev libexpat1-dev libssl3 file dpkg-dev gettext appstream
          qt6-translations-l10n libisal2 libxcb1-dev)
if [ "${1:-}" = "--tests" ]; then
  packages+=(clang-format bash-completion libgtest-dev xvfb openbox xdotool imagemagick x11-utils clang clang-tidy libclang-rt-14-dev p7zip-full cksfv par2
             xdg-utils desktop-file-utils shared-mime-info libglib2.0-bin gtk-update-icon-cache
             groff-base man-db dpkg-dev lintian python3-pyatspi at-spi2-core dbus-daemon locales
             dash busybox)
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests read the messages in each language the catalogues speak, and in English.
if [ "${1:-}" = "--tests" ]; then
  for locale in de_DE es_ES fr_FR it_IT pt_BR en_US; do
    if ! locale -a 2>/dev/null | grep -qx "$locale.utf8"; then
      echo "Generating the locale $locale.UTF-8"
      "${sudo[@]}" localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
    fi
  done
fi
