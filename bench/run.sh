#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures xjmaint and prints the figures of docs/performance.md, as Markdown to paste there:
# first runs (which write CONFIG.SYS and classes.ini) on 16 MiB CONFIG.SYS texts of every
# shape (bench/config_text.h: where SET HELP stands, how lines end, long or dense lines), the worst
# first, beside /bin/true, the floor program (bench/floor.cpp) and sed -i where these make the
# same edit; first and up-to-date runs (a second run on a host that has everything) on 4 KiB
# to 16 MiB; the CPU time per MiB from 16 to 64 MiB; the peak resident size on 64 MiB; then
# bench/callgrind.sh's instruction counts and the microbenchmarks. The shapes are ordered by
# their instruction counts. Needs hyperfine and libbenchmark-dev, and valgrind for the
# instruction counts (Debian packages). Takes ten minutes or so; RUNS (default 40) is the
# number of runs of each command on the small files, the large ones get fewer.
# Usage: bench/run.sh [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-40}
cd "$top"
cmake --workflow --preset bench >/dev/null
build=$top/build/bench
program=$build/xjmaint
floor=$build/bench/xjmaint_floor
work=$(mktemp -d "${TMPDIR:-/tmp}/xjmaint-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The shape of the tables by size: the SET HELP line where real files often have it.
usual=second-crlf

# How busy the machine is before the measuring adds to it.
load=$(cut -d' ' -f1 /proc/loadavg)
# The instruction counts first: they order the shapes, worst first.
callgrind=$(ORDER_FILE=$work/order "$top/bench/callgrind.sh")
if [ -s "$work/order" ]; then
  mapfile -t shapes < "$work/order"
else
  shapes=()
  for placement in second middle end absent; do
    for ends in crlf lf cr; do
      shapes+=("$placement-$ends" "$placement-$ends-long" "$placement-$ends-dense")
    done
  done
fi

# sed_edit SHAPE: a sed -i script that makes xjmaint's edit: the directory behind the SET HELP
# list, or a new SET HELP line before the end marker, and the CR LF that xjmaint's load puts
# before the marker of an LF-only or CR-only text. A CR-only text is one line to sed.
sed_edit() {
  local ends=${1#*-} add='D:\\ZEDUDA\\NETPROG;' line='SET HELP=;D:\\ZEDUDA\\NETPROG;\r\n'
  ends=${ends%%-*}
  case $ends-${1%%-*} in
    crlf-absent) echo "\$s/^\\x1a\$/$line\\x1a/" ;;
    crlf-*) echo "/^SET HELP=/{/ZEDUDA\\\\NETPROG/!s/\\r\$/$add\\r/}" ;;
    lf-absent) echo "\$s/^\\x1a\$/\\r\\n$line\\x1a/" ;;
    lf-*) echo "/^SET HELP=/{/ZEDUDA\\\\NETPROG/!s/\$/$add/};\$s/^\\x1a\$/\\r\\n\\x1a/" ;;
    cr-absent) echo "s/\\x1a\$/\\r\\n$line\\x1a/" ;;
    cr-*) echo "s/\\(\\rSET HELP=[^\\r]*\\)\\r/\\1$add\\r/;s/\\x1a\$/\\r\\n\\x1a/" ;;
  esac
}
line_ends() { local ends=${1#*-}; echo "${ends%%-*}"; }

# Puts back the first-run state of a host root made by make_host.
restore="sh -c 'cp CONFIG.SYS.orig drives/C/CONFIG.SYS && cp classes.ini.orig classes.ini'"

# make_host ROOT SIZE SHAPE: a host root where the component is installed, with a CONFIG.SYS
# of SIZE bytes (bench/config_text.h, and an end marker) whose SET HELP lacks the directory or
# is missing, and the desktop's own class registry; copies of both beside, for restoring.
make_host() {
  local root=$1 size=$2 shape=$3
  cp -R "$top/examples/host" "$root"
  { "$build/bench/xjmaint_config_text" $((size - 1)) "$shape"; printf '\x1a'; } \
    > "$root/drives/C/CONFIG.SYS"
  printf '[Classes]\r\nDTDisk=desk\r\nDTPrinter=desk\r\nDTFolder=desk\r\nDTDataFile=desk\r\n' \
    > "$root/classes.ini"
  cp "$root/drives/C/CONFIG.SYS" "$root/CONFIG.SYS.orig"
  cp "$root/classes.ini" "$root/classes.ini.orig"
}

# replaced BEFORE AFTER: which of the two files a run replaced (a replace gives a new inode).
inodes() { stat -c %i "$1/drives/C/CONFIG.SYS" "$1/classes.ini" | tr '\n' ' '; }
replaced() {
  local before=$1 after=$2 names=(CONFIG.SYS classes.ini) out="" i
  read -ra b <<<"$before"
  read -ra a <<<"$after"
  for i in 0 1; do
    [ "${b[$i]}" != "${a[$i]}" ] && out+="${out:+, }${names[$i]}"
  done
  echo "${out:-nothing}"
}

# same_edit ROOT SHAPE: which of floor and "sed -i" leave, from the first-run state of ROOT,
# the CONFIG.SYS that xjmaint leaves; ROOT is back in that state afterwards.
same_edit() {
  local root=$1 shape=$2 same=""
  (cd "$root" && eval "$restore" && "$program" && cp drives/C/CONFIG.SYS "$work/by-xjmaint")
  (cd "$root" && eval "$restore" && "$floor" drives/C/CONFIG.SYS "$(line_ends "$shape")")
  cmp -s "$root/drives/C/CONFIG.SYS" "$work/by-xjmaint" && same+=" floor"
  (cd "$root" && eval "$restore" && sed -i -e "$(sed_edit "$shape")" drives/C/CONFIG.SYS)
  cmp -s "$root/drives/C/CONFIG.SYS" "$work/by-xjmaint" && same+=" sed"
  (cd "$root" && eval "$restore")
  echo "$same"
}

# measure ROOT SHAPE RUNS CSV [PREPARE]: the four commands with hyperfine in ROOT, PREPARE
# before each run; the means (seconds) in CSV.
measure() {
  local root=$1 shape=$2 n=$3 csv=$4 prepare=${5:-}
  local args=(-N --warmup 3 --runs "$n" --style none --export-csv "$csv")
  [ -n "$prepare" ] && args+=(--prepare "$prepare")
  (cd "$root" && hyperfine "${args[@]}" \
    -n xjmaint "$program" \
    -n floor "$floor drives/C/CONFIG.SYS $(line_ends "$shape")" \
    -n "sed -i" "sed -i -e '$(sed_edit "$shape")' drives/C/CONFIG.SYS" \
    -n /bin/true /bin/true >/dev/null)
}

# cells CSV [SAME]: per command, "wall ± sd | CPU (user + system)" in ms; "–" for floor and
# sed -i unless SAME names them.
cells() {
  awk -F, -v same=" ${2- floor sed} " 'NR > 1 {
    c = $1 == "sed -i" ? "sed" : $1
    if ((c == "floor" || c == "sed") && index(same, " " c " ") == 0) { printf " – | – |"; next }
    printf " %.1f ± %.1f | %.1f (%.1f + %.1f) |", $2 * 1e3, $3 * 1e3, ($5 + $6) * 1e3, $5 * 1e3, $6 * 1e3 }' "$1"
}
cpu_of() { awk -F, -v c="$2" '$1 == c { printf "%.3f", ($5 + $6) * 1e3 }' "$1"; }

human() {
  case $1 in
    4096) echo "4 KiB" ;; 65536) echo "64 KiB" ;; 1048576) echo "1 MiB" ;;
    16777216) echo "16 MiB" ;; 67108864) echo "64 MiB" ;; *) echo "$1 bytes" ;;
  esac
}
runs_for() { # fewer runs for the large files
  if [ "$1" -ge 67108864 ]; then echo $(((runs + 7) / 8)); elif [ "$1" -ge 16777216 ]; then
    echo $(((runs + 3) / 4)); elif [ "$1" -ge 1048576 ]; then echo $(((runs + 1) / 2)); else
    echo "$runs"; fi
}

echo "### The machine"
echo
echo "$(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')),"
echo "$(free -g | awk '/^Mem/ { print $2 }') GiB, Linux $(uname -r), host root on $(df --output=fstype "$work" | tail -1)"
echo "($(stat -f -c %T "$work") to stat -f). $(date -u +%Y-%m-%d), \`bench/run.sh $runs\`, load"
echo "average $load at the start."
echo

header="| CONFIG.SYS | files replaced | xjmaint wall | xjmaint CPU | floor wall | floor CPU | sed -i wall | sed -i CPU | /bin/true wall | /bin/true CPU |"
rule="|---|---|---|---|---|---|---|---|---|---|"

# First runs on 16 MiB, every shape.
size=16777216
shape_rows=""
for shape in "${shapes[@]}"; do
  root=$work/host-$shape
  make_host "$root" "$size" "$shape"
  same=$(same_edit "$root" "$shape")
  measure "$root" "$shape" "$(runs_for "$size")" "$work/shape-$shape.csv" "$restore"
  shape_rows+="| $shape |$(cells "$work/shape-$shape.csv" "$same")"$'\n'
  rm -rf "$root"
done
echo "### First run on 16 MiB, every shape"
echo
echo "The shape names where \`SET HELP\` stands (the second line, the middle, the third line"
echo "from the end, or nowhere: then the run adds it), how lines end, and \`long\` for a few"
echo "very long lines or \`dense\` for words between blanks; the worst shape by instruction count"
echo "first. \"–\": the command does not"
echo "make \`xjmaint\`'s edit on that text."
echo
echo "| CONFIG.SYS | xjmaint wall | xjmaint CPU | floor wall | floor CPU | sed -i wall | sed -i CPU | /bin/true wall | /bin/true CPU |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s' "$shape_rows"
echo

first_rows="" uptodate_rows=""
for size in 4096 65536 1048576 16777216; do
  root=$work/host-$size
  make_host "$root" "$size" "$usual"
  n=$(runs_for "$size")
  # A first run: both files restored before each run of each command.
  before=$(inodes "$root")
  (cd "$root" && "$program")
  first_files=$(replaced "$before" "$(inodes "$root")")
  measure "$root" "$usual" "$n" "$work/first-$size.csv" "$restore"
  first_rows+="| $(human "$size") | $first_files |$(cells "$work/first-$size.csv")"$'\n'
  # An up-to-date run: the host as a first run leaves it, which every command keeps.
  (cd "$root" && eval "$restore" && "$program")
  before=$(inodes "$root")
  (cd "$root" && "$program")
  uptodate_files=$(replaced "$before" "$(inodes "$root")")
  measure "$root" "$usual" "$n" "$work/uptodate-$size.csv"
  uptodate_rows+="| $(human "$size") | $uptodate_files |$(cells "$work/uptodate-$size.csv")"$'\n'
done

echo "### First run, $usual"
echo
echo "$header"
echo "$rule"
printf '%s' "$first_rows"
echo
echo "### Up-to-date run, $usual"
echo
echo "$header"
echo "$rule"
printf '%s' "$uptodate_rows"
echo

# CPU time per MiB: first runs on 16 MiB and 64 MiB; the peak resident size on 64 MiB.
size=67108864
make_host "$work/host-$size" "$size" "$usual"
measure "$work/host-$size" "$usual" "$(runs_for "$size")" "$work/first-$size.csv" "$restore"
peak=$(cd "$work/host-$size" && eval "$restore" &&
  /usr/bin/time -f %M "$program" 2>&1 >/dev/null | tail -1)
rm -rf "$work/host-$size"
echo "### CPU time per MiB (first runs, $usual, 16 MiB to 64 MiB)"
echo
echo "| command | CPU at 16 MiB | CPU at 64 MiB | CPU per MiB | against the floor |"
echo "|---|---|---|---|---|"
floor_per_mib=$(awk -v a="$(cpu_of "$work/first-16777216.csv" floor)" \
  -v b="$(cpu_of "$work/first-67108864.csv" floor)" 'BEGIN { printf "%.4f", (b - a) / 48 }')
for command in xjmaint floor "sed -i"; do
  a=$(cpu_of "$work/first-16777216.csv" "$command")
  b=$(cpu_of "$work/first-67108864.csv" "$command")
  awk -v c="$command" -v a="$a" -v b="$b" -v f="$floor_per_mib" 'BEGIN {
    p = (b - a) / 48
    printf "| %s | %.1f ms | %.1f ms | %.2f ms | %.2fx |\n", (c == "sed -i" ? "`sed -i`" : "`" c "`"), a, b, p, p / f }'
done
echo
awk -v k="$peak" -v s="$size" 'BEGIN {
  printf "Peak resident size of a first run on 64 MiB: %.1f MiB, %.3f times the file'"'"'s size", k / 1024, k * 1024 / s
  printf " (%.1f MiB above it; the goal, 1.1 times it and 1 MiB, %s).\n", k / 1024 - s / 1048576,
    k * 1024 <= 1.1 * s + 1048576 ? "holds" : "is missed" }'
echo

printf '%s\n' "$callgrind"
echo

echo "### Microbenchmarks (one call, CPU time)"
echo
echo '```'
"$build/bench/xjmaint_micro" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(Find|Add|Deregister|Benchmark|-)'
echo '```'
