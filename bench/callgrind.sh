#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instruction counts, which repeat from run to run whatever else the machine does (callgrind;
# user space only, the kernel's work is not counted): whole runs of xjmaint on a host with a
# 64 KiB CONFIG.SYS beside /bin/true, first runs of xjmaint and the floor program on 16 MiB,
# and the statement lookup alone on 64 KiB and 16 MiB texts (bench/lookup.cpp). Prints a Markdown table. Needs
# valgrind (Debian package); without it, says so and does nothing.
# Usage: bench/callgrind.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v valgrind >/dev/null; then
  echo "(instruction counts skipped: valgrind is not installed)"
  exit 0
fi
build=$top/build/bench
[ -x "$build/bench/xjmaint_lookup" ] || (cd "$top" && cmake --workflow --preset bench >/dev/null)
work=$(mktemp -d "${TMPDIR:-/tmp}/xjmaint-callgrind-XXXXXX")
trap 'rm -rf "$work"' EXIT

# count [CALLGRIND OPTIONS --] COMMAND...: the instructions callgrind collected.
count() {
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "${options[@]}" "$@" \
    >/dev/null 2>&1
  awk '/^totals:/ { print $2 }' "$work/out"
}
group() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }

# make_host ROOT SIZE: as bench/run.sh makes them, for a first run.
make_host() {
  rm -rf "$1"
  cp -R "$top/examples/host" "$1"
  { "$build/bench/xjmaint_config_text" $(($2 - 1)); printf '\x1a'; } > "$1/drives/C/CONFIG.SYS"
  printf '[Classes]\r\nDTDisk=desk\r\nDTPrinter=desk\r\nDTFolder=desk\r\nDTDataFile=desk\r\n' \
    > "$1/classes.ini"
}

root=$work/host
make_host "$root" 65536
true_count=$(cd "$root" && count -- /bin/true)
first=$(cd "$root" && count -- "$build/xjmaint")
uptodate=$(cd "$root" && count -- "$build/xjmaint")
make_host "$root" 16777216
first_16m=$(cd "$root" && count -- "$build/xjmaint")
make_host "$root" 16777216
floor_16m=$(cd "$root" && count -- "$build/bench/xjmaint_floor" drives/C/CONFIG.SYS)
lookup_64k=$(count --toggle-collect='FindStatement*' -- "$build/bench/xjmaint_lookup" 65536)
lookup_16m=$(count --toggle-collect='FindStatement*' -- "$build/bench/xjmaint_lookup" 16777216)

echo "### Instructions (callgrind)"
echo
echo "| what | instructions |"
echo "|---|---|"
echo "| \`/bin/true\` | $(group "$true_count") |"
echo "| \`xjmaint\`, first run, 64 KiB \`CONFIG.SYS\` | $(group "$first") |"
echo "| \`xjmaint\`, up-to-date run, 64 KiB \`CONFIG.SYS\` | $(group "$uptodate") |"
echo "| \`xjmaint\`, first run, 16 MiB \`CONFIG.SYS\` | $(group "$first_16m") |"
echo "| floor program, 16 MiB \`CONFIG.SYS\` | $(group "$floor_16m") |"
for size in 65536 16777216; do
  [ "$size" = 65536 ] && n=$lookup_64k label="64 KiB" || n=$lookup_16m label="16 MiB"
  awk -v n="$n" -v g="$(group "$n")" -v s="$size" -v l="$label" \
    'BEGIN { printf "| lookup (`FindStatement`), %s text | %s (%.2f a byte) |\n", l, g, n / s }'
done
