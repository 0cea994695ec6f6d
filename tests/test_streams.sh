#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Standard input and output as pipes and redirections give them: a split of "-" that the
# checkers and a merge to "-o -" take back byte for byte, one cut short by a signal, and a
# merge onto standard output that checks each part before its bytes go out.
set -euo pipefail
program="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "streams: $*" >&2; exit 1; }
q() { env -u DISPLAY -u WAYLAND_DISPLAY "$program" "$@"; }
head -c 3500000 /dev/urandom >f
mib=1048576

# Through a pipe, through a redirection from the place an earlier reader left, and with the
# checks of every kind; each run back through standard output, and through the peers.
cat f | q --split -b 1M --name f -
[ "$(ls f._*)" = "$(printf 'f._1\nf._2\nf._3\nf._4')" ] || fail "parts: $(ls f._*)"
cksfv -q -f f.sfv >/dev/null || fail "cksfv refuses f.sfv"
q --merge -o - f._1 | cmp - f || fail "the pipe's run does not come back"
mkdir out
{ dd bs=100 count=1 of=/dev/null status=none
  q --split -b 1M --name g --checksum=sha256 --recovery=2 --suffix-style=001 -o out -; } <f
tail -c +101 f >f.tail
(cd out && sha256sum --quiet -c --ignore-missing g.sha256) || fail "sha256sum refuses g.sha256"
grep -q "$(sha256sum <f.tail | cut -d' ' -f1)  g\$" out/g.sha256 || fail "no whole line in g.sha256"
par2 v -q out/g.par2 >/dev/null || fail "par2 refuses the set of a stream"
q --merge -o - out/g.001 >joined
cmp joined f.tail || fail "a redirection's run does not come back"
[ ! -e ./- ] && [ ! -e out/- ] || fail "a file named - was made"

# A stream that ends on a part's end makes no empty part after it; an empty one, one part.
head -c $((2 * mib)) f | q --split -b 1M --name even -
[ "$(ls even._*)" = "$(printf 'even._1\neven._2')" ] || fail "even: $(ls even._*)"
q --split -b 1M --name empty - </dev/null
[ -f empty._1 ] && [ ! -s empty._1 ] && [ ! -e empty._2 ] || fail "empty: $(ls -l empty.*; od -c empty._1 | head)"

# Split again under the same name: the earlier run is replaced whole, and a file of the
# user's that a merge would join after it refuses the split before anything is read.
head -c 1500000 f | q --split -b 1M --name f -
[ "$(ls f._*)" = "$(printf 'f._1\nf._2')" ] || fail "rerun: $(ls f._*)"
echo mine >f._3
if head -c 10 f | q --split -b 1M --name f - 2>said; then fail "split beside the user's f._3"; fi
grep -q 'f._3' said || fail "the refusal does not name f._3: $(cat said)"
[ "$(stat -c %s f._1)" = "$mib" ] || fail "the refused split wrote f._1"
rm f._3

# What would stop the split at a later part (a folder, a link that leads nowhere), and a
# standard input that cannot be read, refuse it before anything is read or written.
for blocker in link folder; do
  if [ $blocker = link ]; then ln -s nowhere in-way._2; else mkdir in-way._2; fi
  if q --split -b 1M --name in-way - <f 2>said; then fail "split with a $blocker in the way"; fi
  grep -q "in-way._2" said || fail "the refusal does not name the $blocker: $(cat said)"
  [ ! -e in-way._1 ] && [ ! -e in-way._incomplete ] || fail "$blocker: the split wrote $(ls in-way*)"
  rm -r in-way._2
done
for input in '<&-' '</tmp'; do
  if eval "q --split -b 1M --name closed - $input" 2>said; then fail "split of $input"; fi
  [ -z "$(ls closed.* closed._* 2>/dev/null)" ] || fail "$input left $(ls closed.* closed._*)"
done

# Killed while it reads, the split leaves its marker, and no merge joins what it wrote;
# ended by a signal while its writer is silent, it stops at once and removes its parts.
mkfifo stream
for signal in KILL TERM; do
  (head -c 1500000 f; sleep 30) >stream &
  writer=$!
  # Not through q: its subshell would take the signal.
  env -u DISPLAY -u WAYLAND_DISPLAY "$program" --split -b 1M --name "$signal" - <stream &
  split=$!
  for _ in $(seq 100); do [ -e "$signal._2" ] && break; sleep 0.1; done
  start=$SECONDS
  kill -"$signal" $split
  status=0
  wait $split || status=$?
  pkill -P $writer sleep || true
  [ $((SECONDS - start)) -lt 10 ] || fail "SIG$signal waited for the writer"
  [ "$status" -ne 0 ] || fail "SIG$signal: the split ended with status 0"
done
[ -e KILL._incomplete ] || fail "no marker after SIGKILL: $(ls KILL.*)"
if q --merge -o - KILL._1 >joined 2>said; then fail "the killed split's run was joined"; fi
[ ! -s joined ] || fail "bytes of the killed split's run went out"
grep -q 'did not finish' said || fail "the refusal does not say why: $(cat said)"
[ -z "$(ls TERM.* 2>/dev/null)" ] || fail "a stopped split left: $(ls TERM.*)"

# A damaged third part: the first two go out whole, then the failure says how much did.
cat f | q --split -b 1M --name d -
printf 'X' | dd of=d._3 bs=1 seek=7 conv=notrunc status=none
status=0
q --merge -o - d._1 >joined 2>said || status=$?
[ "$status" = 217 ] || fail "a damaged part ended with $status"
[ "$(stat -c %s joined)" = $((2 * mib)) ] || fail "$(stat -c %s joined) bytes went out"
cmp -s joined <(head -c $((2 * mib)) f) || fail "the bytes that went out differ"
grep -q 'd._3' said && grep -q "$((2 * mib))" said || fail "not said how much went out: $(cat said)"
# With a recovery set, the part is rebuilt on the way, and the user's part stays as it was.
cat f | q --split -b 1M --name r --recovery=1 -
printf 'X' | dd of=r._2 bs=1 seek=7 conv=notrunc status=none
cp r._2 r2.damaged
rm r._4
q --merge -q -o - r._1 >joined 2>said && fail "two damaged parts of a set of one were joined"
[ ! -s joined ] || fail "bytes went out before the run was found beyond repair"
cat f | q --split -b 1M --name r --recovery=1 -
printf 'X' | dd of=r._2 bs=1 seek=7 conv=notrunc status=none
cp r._2 r2.damaged
q --merge -o - r._1 2>said | cmp - f || fail "the rebuilt run does not come back"
cmp -s r._2 r2.damaged || fail "the user's damaged part was written to"
grep -q 'r._2' said || fail "the rebuilt part is not told: $(cat said)"

# A reader that goes away is a failure to write standard output, not to read a part.
(trap '' PIPE; q --merge -o - f._1 2>said | head -c 100 >/dev/null) || true
grep -q 'write file "-"' said || fail "a closed pipe is not named: $(cat said)"

# Standard output sent into one of the parts is refused before a byte is written.
cat f | q --split -b 1M --name o -
cp o._2 o2.saved
if q --merge -o - o._1 >>o._2 2>said; then fail "merged into its own part"; fi
cmp -s o._2 o2.saved || fail "the part standard output went to was changed"
echo "streams: ok"
