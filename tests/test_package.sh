#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from a release build, checks its control fields and file list,
# and runs the program it holds, unpacked into a scratch root, as a user would. Skipped
# (status 77) where dpkg-deb is missing.
set -euo pipefail
source=$(cd "$1" && pwd)
work="$2"
version="$3"
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is missing: skipped"; exit 77; }

cmake -S "$source" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work" >/dev/null
# Without dpkg-shlibdeps the package build fails, rather than build a package without its
# dependencies: run it with a PATH that has everything but that.
bin=$(mktemp -d)
for tool in /usr/bin/* /bin/*; do
  name=$(basename "$tool")
  [ "$name" = dpkg-shlibdeps ] || [ -e "$bin/$name" ] || ln -s "$tool" "$bin/$name"
done
(cd "$work" && rm -f quarvel_*.deb)
if (cd "$work" && PATH="$bin" cpack -G DEB >"$bin/log" 2>&1); then
  echo "the package was built without dpkg-shlibdeps" >&2; exit 1
fi
grep -q "needs the program .dpkg-shlibdeps." "$bin/log" || { cat "$bin/log" >&2; exit 1; }
! ls "$work"/quarvel_*.deb >/dev/null 2>&1
rm -rf "$bin"
(cd "$work" && rm -f quarvel_*.deb && cpack -G DEB >/dev/null)
deb="$work/quarvel_${version}_$(dpkg --print-architecture).deb"
test -f "$deb"

control=$(dpkg-deb -f "$deb")
grep -qx "Package: quarvel" <<<"$control"
grep -qx "Version: $version" <<<"$control"
grep -qx "Section: utils" <<<"$control"
# Dependencies worked out from the shared libraries the program uses.
grep -q "^Depends:.*libqt6widgets6.*" <<<"$control"
grep -q "^Depends:.*libexpat1.*" <<<"$control"
grep -q "^Depends:.*libssl3 | libssl3t64" <<<"$control"
grep -q "^Depends:.*zlib1g" <<<"$control"
grep -q "^Depends:.*libisal2" <<<"$control"
# Qt's own buttons in the user's language.
grep -q "^Recommends:.*qt6-translations-l10n" <<<"$control"

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quarvel ./usr/lib/quarvel/quarvel \
         ./usr/share/applications/io.github.quarvel.Quarvel.desktop \
         ./usr/share/applications/io.github.quarvel.Quarvel.Join.desktop \
         ./usr/share/mime/packages/quarvel.xml \
         ./usr/share/metainfo/io.github.quarvel.Quarvel.metainfo.xml \
         ./usr/share/man/man1/quarvel.1.gz ./usr/share/doc/quarvel/copyright \
         ./usr/share/bash-completion/completions/quarvel \
         ./usr/share/doc/quarvel/changelog.gz \
         ./usr/share/icons/hicolor/scalable/apps/io.github.quarvel.Quarvel.svg \
         ./usr/share/icons/hicolor/48x48/apps/io.github.quarvel.Quarvel.png \
         ./usr/share/icons/hicolor/scalable/mimetypes/application-x-quarvel-first-part.svg \
         ./usr/share/icons/hicolor/48x48/mimetypes/application-x-quarvel-first-part.png \
         ./usr/share/locale/de/LC_MESSAGES/quarvel.mo ./usr/share/locale/pt_BR/LC_MESSAGES/quarvel.mo; do
  grep -qx "$f" <<<"$files" || { echo "not in the package: $f" >&2; exit 1; }
done
if grep -v '^\./usr/' <<<"$files" | grep -qv '^\./$'; then
  echo "outside /usr:" >&2; grep -v '^\./usr/' <<<"$files" >&2; exit 1
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
grep -qx "Exec=/usr/lib/quarvel/quarvel %f" "$root/usr/share/applications/io.github.quarvel.Quarvel.desktop"

# As installed by a package, the program's folder is not the user's to write: the settings
# are the user's own. Root writes everywhere, so a throwaway user stands in.
mkdir -p "$root/home/config" "$root/home/files"
printf '0123456789' > "$root/home/files/notes.txt"
run=("$root/usr/bin/quarvel")
if [ "$(id -u)" -eq 0 ]; then
  chown -R 54321:54321 "$root/home"
  chmod 755 "$root"
  run=(setpriv --reuid=54321 --regid=54321 --clear-groups "${run[@]}")
else
  chmod -R a-w "$root/usr"
fi
quarvel() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_RUNTIME_DIR HOME="$root/home" \
    XDG_CONFIG_HOME="$root/home/config" "${run[@]}" "$@"
}
quarvel --help | grep -qx "Settings: $root/home/config/quarvel/quarvel.xml"
# Root, too, keeps its settings in its own folder, never beside the installed program.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$root/roothome"
  env -u XDG_CONFIG_HOME HOME="$root/roothome" "$root/usr/bin/quarvel" --help |
    grep -qx "Settings: $root/roothome/.config/quarvel/quarvel.xml"
fi
quarvel --split "$root/home/files/notes.txt"
test "$(cat "$root/home/files/notes.txt._1")" = "0123456789"
# The checksums come from the system's libcrypto, which the package depends on.
quarvel --split --checksum "$root/home/files/notes.txt"
(cd "$root/home/files" && sha256sum --quiet --strict -c notes.txt.sha256)
# And the recovery set's MD5 and CRC-32 from the same, which par2 repairs with too.
quarvel --split -b 4 --recovery=1 "$root/home/files/notes.txt"
rm "$root/home/files/notes.txt._2"
quarvel --merge -o "$root/home/files/joined.txt" "$root/home/files/notes.txt._1" 2>/dev/null
test "$(cat "$root/home/files/joined.txt")" = "0123456789"
(cd "$root/home/files" && par2 repair -q -q notes.txt.par2 >/dev/null)
test "$(cat "$root/home/files/notes.txt._2")" = "4567"
test "$(quarvel --version)" = "quarvel $version"
# The installed program speaks its user's language, and English in the C locale.
test "$(LC_ALL=de_DE.UTF-8 quarvel --help | head -1)" = "Aufruf: quarvel [FILE]"
test "$(LC_ALL=C quarvel --help | head -1)" = "Usage: quarvel [FILE]"
chmod -R u+w "$root"

if command -v lintian >/dev/null; then
  report=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v "running with root privileges" || true)
  [ -z "$report" ] || echo "$report"
  if grep -q '^E:' <<<"$report"; then exit 1; fi
fi
echo "package built, unpacked and run: ok"
