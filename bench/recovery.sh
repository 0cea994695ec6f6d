#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What recovery parts cost, on tmpfs, in paired rounds of one run (each round times both
# sides, one after the other, in alternating order):
#   - a split of 1 GiB into 4 parts with --recovery=1, against the same split without;
#   - a merge that rebuilds one missing part of 256 MiB, against a plain merge of the whole
#     run (no recovery parts beside it).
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
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
clean() { rm -f "$work"/f._* "$work"/f.rec* "$work"/g; }
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

split_plain() { clean; timed "$program" --split -q -n 4 "$work/f"; }
split_recovery() { clean; timed "$program" --split -q -n 4 --recovery=1 "$work/f"; }

mkdir "$work/run" "$work/rebuild"
# The run to merge, once with a recovery part (in rebuild/, less its second part) and once
# without (in run/).
"$program" --split -q -n 4 --recovery=1 -o "$work/rebuild" "$work/f"
"$program" --split -q -n 4 -o "$work/run" "$work/f"
mv "$work/rebuild/f._2" "$work/f.second"
merge_plain() { rm -f "$work/g"; timed "$program" --merge -q -o "$work/g" "$work/run/f._1"; }
merge_rebuild() { rm -f "$work/g"; timed "$program" --merge -q -o "$work/g" "$work/rebuild/f._1" 2>/dev/null; }

ratios_split=() ratios_merge=()
echo "round  split  split+recovery  ratio   merge  merge+rebuild  ratio"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    a=$(split_plain); b=$(split_recovery); c=$(merge_plain); d=$(merge_rebuild)
  else
    b=$(split_recovery); a=$(split_plain); d=$(merge_rebuild); c=$(merge_plain)
  fi
  cmp -s "$work/g" "$work/f" || { echo "the rebuilt merge is not the file" >&2; exit 1; }
  r1=$(echo "$b / $a" | bc -l) r2=$(echo "$d / $c" | bc -l)
  ratios_split+=("$r1") ratios_merge+=("$r2")
  printf '%5d  %5.3f  %14.3f  %5.2f   %5.3f  %13.3f  %5.2f\n' "$round" "$a" "$b" "$r1" "$c" "$d" "$r2"
done
printf 'median ratio: split with --recovery=1 %.2f (target 1.5), merge rebuilding a part %.2f (target 2)\n' \
  "$(printf '%s\n' "${ratios_split[@]}" | median)" "$(printf '%s\n' "${ratios_merge[@]}" | median)"
