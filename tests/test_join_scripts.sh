#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The scripts --join-script writes for a recipient with no Quarvel: the shell one joined
# under dash and under busybox sh, checked by sha256sum, shasum or (with neither) cksum,
# refusing a damaged or missing part and a file already there; the Windows one naming
# every part in order and the whole file's SHA-256.
set -euo pipefail
program="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "join scripts: $*" >&2; exit 1; }
dash=$(command -v dash)
busybox=$(command -v busybox)
name="it's a run.bin"
head -c 5500 /dev/urandom >"$name"
want=$(sha256sum <"$name")
want=${want%% *}

# The tools a recipient may have: GNU's without the SHA-256 ones, and busybox's applets.
mkdir gnu bb
for tool in cat cksum dirname mv rm; do ln -s "$(command -v "$tool")" "gnu/$tool"; done
for applet in $(busybox --list); do ln -s "$(command -v busybox)" "bb/$applet"; done

for style in "" 001; do
  rm -rf out && mkdir out
  if [ -n "$style" ]; then
    env -u DISPLAY -u WAYLAND_DISPLAY "$program" --split -q -b 1000 --suffix-style=001 \
      --join-script -o out "$name"
    parts=("$name".00{1..6})
  else
    env -u DISPLAY -u WAYLAND_DISPLAY "$program" --split -q -b 1000 --join-script -o out "$name"
    parts=("$name"._{1..6})
  fi
  script="$name.join.sh"
  [ -x "out/$script" ] || fail "no executable $script"
  for shell in "dash" "gnu-cksum" "busybox"; do
    case $shell in
      dash) (cd out && "$dash" "./$script") >log 2>&1 ;;
      gnu-cksum) (cd out && PATH="$work/gnu" "$dash" "./$script") >log 2>&1 ;;
      busybox) (cd out && PATH="$work/bb" "$busybox" sh "./$script") >log 2>&1 ;;
    esac || fail "$shell ($style): $(cat log)"
    cmp -s "out/$name" "$name" || fail "$shell ($style): the joined file differs"
    case $shell in
      gnu-cksum) grep -q "(cksum)" log || fail "gnu-cksum: not checked by cksum: $(cat log)" ;;
      *) grep -q "(SHA-256)" log || fail "$shell: not checked by SHA-256: $(cat log)" ;;
    esac
    # Run again, it leaves the joined file as it is.
    if (cd out && "$dash" "./$script") >log 2>&1; then fail "$shell: joined over an existing file"; fi
    cmp -s "out/$name" "$name" || fail "$shell: the existing file was changed"
    rm "out/$name"
  done
  # A damaged part, then a missing one: refused, and nothing joined is left behind.
  cp "out/${parts[2]}" saved
  printf 'X' | dd of="out/${parts[2]}" bs=1 seek=7 conv=notrunc 2>/dev/null
  for shell in "$dash" "$busybox sh"; do
    if (cd out && PATH="$work/bb" $shell "./$script") >log 2>&1; then
      fail "$shell: a damaged part was joined"
    fi
    grep -q "do not match" log || fail "$shell: damage not named: $(cat log)"
  done
  mv saved "out/${parts[2]}"
  rm "out/${parts[4]}"
  if (cd out && "$dash" "./$script") >log 2>&1; then fail "a missing part was joined"; fi
  grep -q "${parts[4]}: missing" log || fail "the missing part is not named: $(cat log)"
  leftover=$(cd out && ls -A | grep -v -e '\.join\.' -e '\.sfv$' -e '\.00[0-9]$' -e '\._[0-9]$' || true)
  [ -z "$leftover" ] || fail "left behind: $leftover"

  # The Windows script: CRLF lines, every part once and in order, the whole file's SHA-256.
  cmd="out/$name.join.cmd"
  [ "$(grep -c $'\r$' "$cmd")" = "$(wc -l <"$cmd")" ] || fail "$cmd: not CRLF throughout"
  named=$(grep -o "\"$name[^\"]*\"" "$cmd" | tr -d '"' | grep -E '\.(_[0-9]+|[0-9]{3})$' | tr '\n' ' ')
  [ "$named" = "${parts[*]} " ] || fail "$cmd names: $named"
  grep -q "findstr /i /x /c:\"$want\"" "$cmd" || fail "$cmd: no SHA-256 $want"
done
# A name the Windows script could not hold: the split is refused before anything is written.
printf 'x' >'say "hi".bin'
if env -u DISPLAY -u WAYLAND_DISPLAY "$program" --split -b 1 --join-script 'say "hi".bin' 2>log; then
  fail "a name Windows cannot hold was split with scripts"
fi
grep -q 'Windows cannot name' log || fail "the refusal does not say why: $(cat log)"
[ ! -e 'say "hi".bin._1' ] || fail "the refused split wrote its parts"
echo "join scripts: ok"
