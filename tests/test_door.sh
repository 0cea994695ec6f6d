#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The door between the program and the window module: the program exports the surface
# listed in window/exports.list and nothing of its own beyond it, the module needs nothing
# else of it, and the module exports only its identity and its entry. Besides those, a file
# exports only what the linker must: its own bounds, and copies of symbols that the shared
# libraries it uses define too (the C and C++ runtimes, Qt), which those libraries are
# then bound to.
set -euo pipefail
program="$1" module="$2" list="$3"
listed=$(sed -n 's/^ *"\(.*\)";$/\1/p' "$list" | sort)

# Exported symbols of a file that are neither listed nor the linker's nor its libraries'.
beyond() {
  local file="$1" allowed="$2"
  local runtime
  runtime=$(ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// {print $3}' |
    xargs -r nm -D --defined-only 2>/dev/null | awk '{print $NF}' | sed 's/@.*//' | sort -u)
  nm -D --defined-only "$file" | awk '{print $NF}' | sed 's/@.*//' | sort -u |
    comm -23 - <(echo "$runtime") |
    grep -vxE '_edata|_end|__bss_start|_init|_fini|_IO_stdin_used' |
    while read -r symbol; do
      grep -qxF "$(c++filt "$symbol")" <<<"$allowed" || echo "$symbol"
    done
}

status=0
extra=$(beyond "$program" "$listed")
if [ -n "$extra" ]; then echo "the program exports beyond the list:"; c++filt <<<"$extra"; status=1; fi
exported=$(nm -D --defined-only "$program" | c++filt | sed -n 's/^[0-9a-f]* [A-Za-z] //p' | sort -u)
missing=$(comm -23 <(echo "$listed") <(echo "$exported"))
if [ -n "$missing" ]; then echo "listed but not exported by the program: $missing"; status=1; fi
needed=$(nm -D --undefined-only "$module" | c++filt | sed -n 's/^ *U //p' | grep 'quarvel::' | sort -u)
unlisted=$(comm -23 <(echo "$needed") <(echo "$listed"))
if [ -n "$unlisted" ]; then echo "the module needs what is not listed: $unlisted"; status=1; fi
extra=$(beyond "$module" $'QuarvelCreateGui\nQuarvelWindowIdentity')
if [ -n "$extra" ]; then echo "the module exports beyond its two symbols:"; c++filt <<<"$extra"; status=1; fi
[ $status -ne 0 ] || echo "$(wc -l <<<"$listed") symbols through the door, as listed"
exit $status
