#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The door between the program and the window module: the program exports exactly the
# surface listed in window/exports.list, the module needs nothing else of it, and the
# module itself exports only its identity and its entry.
set -euo pipefail
program="$1" module="$2" list="$3"
listed=$(sed -n 's/^ *"\(.*\)";$/\1/p' "$list" | sort)
exported=$(nm -D --defined-only "$program" | c++filt | sed -n 's/^[0-9a-f]* [A-Za-z] //p' |
  grep 'quarvel::' | sort || true)
needed=$(nm -D --undefined-only "$module" | c++filt | sed -n 's/^ *U //p' | grep 'quarvel::' | sort -u)
own=$(nm -D --defined-only "$module" | sed -n 's/^[0-9a-f]* [A-Za-z] //p' | grep -i 'quarvel' | sort || true)
status=0
if [ "$exported" != "$listed" ]; then
  echo "the program exports other than the list:"; diff <(echo "$listed") <(echo "$exported") || true
  status=1
fi
missing=$(comm -23 <(echo "$needed") <(echo "$listed"))
if [ -n "$missing" ]; then echo "the module needs what is not listed: $missing"; status=1; fi
if [ "$own" != $'QuarvelCreateGui\nQuarvelWindowIdentity' ]; then
  echo "the module exports: $own"; status=1
fi
[ $status -ne 0 ] || echo "$(wc -l <<<"$listed") symbols through the door, as listed"
exit $status
