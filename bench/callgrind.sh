#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instruction counts, which repeat from run to run whatever else the machine does (callgrind;
# user space only, the kernel's work is not counted), of first runs on CONFIG.SYS texts of
# every shape (bench/config_text.h): per byte of CONFIG.SYS between 4 KiB and 16 MiB, for
# xjmaint, for the part of it that is the program's own passes over the text (UpdateHelpPath
# without the host's calls), for the lookup alone (bench/lookup.cpp) and for the floor program
# (bench/floor.cpp); and a first run on 64 KiB against /bin/true. Prints Markdown tables, the
# worst shape first; with ORDER_FILE set, also writes the shapes there, worst first, one a line.
# Needs valgrind (Debian package); without it, says so and does nothing.
# Usage: bench/callgrind.sh [SHAPE...]   (default: every shape)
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

shapes=("$@")
if [ ${#shapes[@]} -eq 0 ]; then
  for placement in second middle end absent; do
    for ends in crlf lf cr; do
      shapes+=("$placement-$ends" "$placement-$ends-long" "$placement-$ends-dense")
    done
  done
fi
small=4096 large=${LARGE:-16777216} # LARGE: a smaller text for a quicker count

# count [CALLGRIND OPTIONS --] COMMAND...: the instructions callgrind collected.
count() {
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "${options[@]}" "$@" \
    >/dev/null 2>&1
  awk '/^totals:/ { print $2 }' "$work/out"
}
# What of a run is the program's own: UpdateHelpPath, less the host calls it makes.
own=(--toggle-collect='UpdateHelpPath*')
for call in DosError DosOpen DosQueryFileInfo DosRead DosWrite DosClose; do
  own+=(--toggle-collect="$call*")
done
group() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }

# make_host ROOT SIZE SHAPE: as bench/run.sh makes them, for a first run; the text also in
# ROOT/CONFIG.SYS.orig.
make_host() {
  rm -rf "$1"
  cp -R "$top/examples/host" "$1"
  { "$build/bench/xjmaint_config_text" $(($2 - 1)) "$3"; printf '\x1a'; } > "$1/CONFIG.SYS.orig"
  cp "$1/CONFIG.SYS.orig" "$1/drives/C/CONFIG.SYS"
  printf '[Classes]\r\nDTDisk=desk\r\nDTPrinter=desk\r\nDTFolder=desk\r\nDTDataFile=desk\r\n' \
    > "$1/classes.ini.orig"
  cp "$1/classes.ini.orig" "$1/classes.ini"
}
restore() { cp "$1/CONFIG.SYS.orig" "$1/drives/C/CONFIG.SYS"; cp "$1/classes.ini.orig" "$1/classes.ini"; }

root=$work/host
make_host "$root" 65536 second-crlf
true_count=$(cd "$root" && count -- /bin/true)
(cd "$root" && "$build/xjmaint")
uptodate=$(cd "$root" && count -- "$build/xjmaint")

# measure SHAPE: "SHAPE xjmaint own lookup floor ratio", the first four per byte.
measure() {
  local shape=$1 size ends=${1#*-}
  ends=${ends%%-*}
  declare -A whole mine lookup floor
  for size in $small $large; do
    make_host "$root" $size "$shape"
    whole[$size]=$(cd "$root" && count -- "$build/xjmaint")
    restore "$root"
    mine[$size]=$(cd "$root" && count "${own[@]}" -- "$build/xjmaint")
    lookup[$size]=$(count --toggle-collect='FindStatement(*' -- \
      "$build/bench/xjmaint_lookup" "$root/CONFIG.SYS.orig")
    floor[$size]=$(cd "$root" && cp CONFIG.SYS.orig drives/C/CONFIG.SYS &&
      count -- "$build/bench/xjmaint_floor" drives/C/CONFIG.SYS "$ends")
  done
  make_host "$root" 65536 "$shape"
  local first64k
  first64k=$(cd "$root" && count -- "$build/xjmaint")
  awk -v s="$shape" -v n=$((large - small)) -v t="$true_count" -v f="$first64k" \
    -v w="${whole[$small]} ${whole[$large]}" -v m="${mine[$small]} ${mine[$large]}" \
    -v l="${lookup[$small]} ${lookup[$large]}" -v p="${floor[$small]} ${floor[$large]}" '
    function per(pair, a) { split(pair, a, " "); return (a[2] - a[1]) / n }
    BEGIN { printf "%s %.3f %.3f %.3f %.3f %.2f\n", s, per(w), per(m), per(l), per(p), f / t }'
}

rows=""
for shape in "${shapes[@]}"; do
  rows+="$(measure "$shape")"$'\n'
done
sorted=$(printf '%s' "$rows" | sort -k2,2gr)
[ -n "${ORDER_FILE:-}" ] && awk '{ print $1 }' <<<"$sorted" > "$ORDER_FILE"

echo "### Instructions (callgrind)"
echo
echo "First runs; per byte of \`CONFIG.SYS\` between 4 KiB and $((large / 1048576)) MiB; the worst shape first."
echo "*Own passes* is what \`xjmaint\` spends in \`UpdateHelpPath\` outside the host's calls;"
echo "*lookup* is \`FindStatement\` alone (\`bench/lookup.cpp\`)."
echo
echo "| \`CONFIG.SYS\` | \`xjmaint\` per byte | own passes per byte | lookup per byte | floor per byte | \`xjmaint\` on 64 KiB against \`/bin/true\` |"
echo "|---|---|---|---|---|---|"
awk '{ printf "| %s | %s | %s | %s | %s | %sx |\n", $1, $2, $3, $4, $5, $6 }' <<<"$sorted"
echo
# The guard: a first run at most 2.5 instructions a byte, and on 64 KiB at most 2.5 times
# /bin/true, wherever the statement stands; the worst shape first.
awk '{ n++; if ($2 <= 2.5) b++; if ($6 <= 2.5) r++; if ($2 > wb) { wb = $2; ws = $1 } if ($6 > wr) { wr = $6; wt = $1 } }
  END { printf "The guard, worst case first: at most 2.5 instructions a byte, the worst %s at %.3f (%d of %d shapes within); ", ws, wb, b, n
        printf "a 64 KiB run at most 2.5 times `/bin/true`, the worst %s at %.2fx (%d of %d shapes within).\n", wt, wr, r, n }' <<<"$sorted"
echo
echo "| what | instructions |"
echo "|---|---|"
echo "| \`/bin/true\` | $(group "$true_count") |"
echo "| \`xjmaint\`, up-to-date run, 64 KiB \`CONFIG.SYS\` (second-crlf) | $(group "$uptodate") |"
