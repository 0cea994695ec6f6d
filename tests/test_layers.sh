#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Each folder includes only from itself and the folders below it, and only window/ (and
# the tests, and bench/'s bare window that the window's start is measured against) see Qt:
# the layers docs/architecture.md draws, kept by a test rather than by habit.
set -euo pipefail
root="$1"
declare -A allowed=(
  [engine]="engine generated"
  [settings]="engine settings generated"
  [form]="engine settings form generated"
  [instance]="engine settings form instance generated"
  [window]="engine settings form window generated"
  [app]="engine settings form instance window app generated"
  [bench]="engine generated"
)
status=0
for folder in "${!allowed[@]}"; do
  while IFS= read -r line; do
    file=${line%%:*}
    included=$(sed -n 's/.*#include "\([^/"]*\)\/.*/\1/p' <<<"${line#*:}")
    if [ -z "$included" ]; then
      echo "$line: an include that does not name its folder"; status=1
    elif [[ " ${allowed[$folder]} " != *" $included "* ]]; then
      echo "$line: $folder/ may not use $included/"; status=1
    fi
  done < <(grep -rn --include='*.cpp' --include='*.h' '#include "' "$root/$folder" | grep -v '\.moc"')
  if [ "$folder" != window ] && [ "$folder" != bench ] && grep -rln --include='*.cpp' --include='*.h' '#include <Q' "$root/$folder"; then
    echo "Qt outside window/: above"; status=1
  fi
done
[ $status -ne 0 ] || echo "every include follows the layers"
exit $status
