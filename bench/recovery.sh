#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a PAR 2.0 recovery set costs, on tmpfs, in paired rounds of one run (each round times
# both sides, one after the other, in alternating order), 1 GiB:
#   - a split into 16 parts with --recovery=1, against the same split without (its .sfv);
#   - a merge of 100 parts beside their set of 10 recovery slices, whole, against a plain
#     merge of the same parts with no set beside them;
#   - the same merge with 10 of the parts missing, rebuilt from the set.
# Prints each round's times and the median ratio of each pair.
#
#     bash bench/recovery.sh [build/app/quarvel] [ROUNDS, 7 by default]
set -euo pipefail
program=$(readlink -f "${1:-build/app/quarvel}")
rounds=${2:-7}
work=$(mktemp -d /dev/shm/quarvel-recovery-XXXXXX)
trap 'rm -rf "$work"' EXIT
export -n DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export XDG_RUNTIME_DIR="$work"
head -c $((1 << 30)) /dev/urandom > "$work/f"

# Seconds the command takes, wall clock.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
clean() { rm -f "$work"/f._* "$work"/f.sfv "$work"/f*.par2 "$work"/g; }
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

split_plain() { clean; timed "$program" --split -q -n 16 "$work/f"; }
split_recovery() { clean; timed "$program" --split -q -n 16 --recovery=1 "$work/f"; }

mkdir "$work/run" "$work/set" "$work/lost"
# The run of 100 parts three times: without a set, with one, and with one and 10 parts gone.
"$program" --split -q -n 100 --checksum=none -o "$work/run" "$work/f"
"$program" --split -q -n 100 --recovery=10 -o "$work/set" "$work/f"
"$program" --split -q -n 100 --recovery=10 -o "$work/lost" "$work/f"
for k in 3 12 25 37 48 51 66 70 89 100; do rm "$work/lost/f._$k"; done
merge() { rm -f "$work/g"; timed "$program" --merge -q -o "$work/g" "$1/f._1"; }

declare -a r1 r2 r3
echo "round  split  +recovery  ratio   merge  beside set  ratio  10 rebuilt  ratio"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    a=$(split_plain); b=$(split_recovery)
    c=$(merge "$work/run"); d=$(merge "$work/set"); cmp -s "$work/g" "$work/f"
    e=$(merge "$work/lost"); cmp -s "$work/g" "$work/f"
  else
    b=$(split_recovery); a=$(split_plain)
    e=$(merge "$work/lost"); cmp -s "$work/g" "$work/f"
    d=$(merge "$work/set"); cmp -s "$work/g" "$work/f"
    c=$(merge "$work/run")
  fi
  cmp -s "$work/g" "$work/f" || { echo "a merge is not the file" >&2; exit 1; }
  r1+=("$(echo "$b / $a" | bc -l)") r2+=("$(echo "$d / $c" | bc -l)") r3+=("$(echo "$e / $c" | bc -l)")
  printf '%5d  %5.3f  %9.3f  %5.2f   %5.3f  %10.3f  %5.2f  %10.3f  %5.2f\n' "$round" "$a" "$b" \
    "${r1[-1]}" "$c" "$d" "${r2[-1]}" "$e" "${r3[-1]}"
done
printf 'median ratio: split with --recovery=1 %.2f (target 1.3), merge beside the set %.2f (1.2), merge rebuilding 10 %.2f (1.5)\n' \
  "$(printf '%s\n' "${r1[@]}" | median)" "$(printf '%s\n' "${r2[@]}" | median)" \
  "$(printf '%s\n' "${r3[@]}" | median)"
