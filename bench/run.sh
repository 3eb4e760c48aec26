#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures xjmaint and prints the figures of docs/performance.md, as Markdown to paste there:
# whole runs (a first run, which writes CONFIG.SYS and classes.ini, and an up-to-date run, a
# second run on a host that has everything) beside /bin/true, an equivalent sed -i edit and the
# floor program (bench/floor.cpp), on CONFIG.SYS files of 4 KiB to 16 MiB; the CPU time per MiB
# from 16 to 64 MiB; then bench/callgrind.sh's instruction counts and the microbenchmarks.
# Needs hyperfine and libbenchmark-dev, and valgrind for the instruction counts (Debian
# packages). Takes a few minutes; RUNS (default 40) is the number of runs of each command on
# the small files, the large ones get fewer.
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

# The same edit as xjmaint's: the directory behind the SET HELP list, unless it is there.
sed_edit='/^SET HELP=/{/ZEDUDA\\NETPROG/!s/\r$/D:\\ZEDUDA\\NETPROG;\r/}'
# Puts back the first-run state of a host root made by make_host.
restore="sh -c 'cp CONFIG.SYS.orig drives/C/CONFIG.SYS && cp classes.ini.orig classes.ini'"

# make_host ROOT SIZE: a host root where the component is installed, with a CONFIG.SYS of SIZE
# bytes (bench/config_text.h, and an end marker) whose SET HELP lacks the directory, and the
# desktop's own class registry; copies of both beside, for restoring.
make_host() {
  local root=$1 size=$2
  cp -R "$top/examples/host" "$root"
  { "$build/bench/xjmaint_config_text" $((size - 1)); printf '\x1a'; } > "$root/drives/C/CONFIG.SYS"
  printf '[Classes]\r\nDTDisk=desk\r\nDTPrinter=desk\r\nDTFolder=desk\r\nDTDataFile=desk\r\n' \
    > "$root/classes.ini"
  cp "$root/drives/C/CONFIG.SYS" "$root/CONFIG.SYS.orig"
  cp "$root/classes.ini" "$root/classes.ini.orig"
}

# replaced ROOT: which of the two files the last run replaced (a replace gives a new inode).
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

# measure ROOT RUNS CSV [PREPARE]: the four commands with hyperfine in ROOT, PREPARE before
# each run; the means (seconds) in CSV.
measure() {
  local root=$1 n=$2 csv=$3 prepare=${4:-}
  local args=(-N --warmup 3 --runs "$n" --style none --export-csv "$csv")
  [ -n "$prepare" ] && args+=(--prepare "$prepare")
  (cd "$root" && hyperfine "${args[@]}" \
    -n xjmaint "$program" \
    -n floor "$floor drives/C/CONFIG.SYS" \
    -n "sed -i" "sed -i -e '$sed_edit' drives/C/CONFIG.SYS" \
    -n /bin/true /bin/true >/dev/null)
}

# cells CSV: per command, "wall ± sd | CPU (user + system)" in ms.
cells() {
  awk -F, 'NR > 1 { printf " %.1f ± %.1f | %.1f (%.1f + %.1f) |", $2 * 1e3, $3 * 1e3, ($5 + $6) * 1e3, $5 * 1e3, $6 * 1e3 }' "$1"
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
echo "($(stat -f -c %T "$work") to stat -f). $(date -u +%Y-%m-%d), \`bench/run.sh $runs\`."
echo

header="| CONFIG.SYS | files replaced | xjmaint wall | xjmaint CPU | floor wall | floor CPU | sed -i wall | sed -i CPU | /bin/true wall | /bin/true CPU |"
rule="|---|---|---|---|---|---|---|---|---|---|"
first_rows="" uptodate_rows=""
for size in 4096 65536 1048576 16777216; do
  root=$work/host-$size
  make_host "$root" "$size"
  n=$(runs_for "$size")
  # A first run: both files restored before each run of each command.
  before=$(inodes "$root")
  (cd "$root" && "$program")
  first_files=$(replaced "$before" "$(inodes "$root")")
  measure "$root" "$n" "$work/first-$size.csv" "$restore"
  first_rows+="| $(human "$size") | $first_files |$(cells "$work/first-$size.csv")"$'\n'
  # An up-to-date run: the host as a first run leaves it, which every command keeps.
  (cd "$root" && eval "$restore" && "$program")
  before=$(inodes "$root")
  (cd "$root" && "$program")
  uptodate_files=$(replaced "$before" "$(inodes "$root")")
  measure "$root" "$n" "$work/uptodate-$size.csv"
  uptodate_rows+="| $(human "$size") | $uptodate_files |$(cells "$work/uptodate-$size.csv")"$'\n'
done

echo "### First run"
echo
echo "$header"
echo "$rule"
printf '%s' "$first_rows"
echo
echo "### Up-to-date run"
echo
echo "$header"
echo "$rule"
printf '%s' "$uptodate_rows"
echo

# CPU time per MiB: first runs on 16 MiB and 64 MiB.
size=67108864
make_host "$work/host-$size" "$size"
measure "$work/host-$size" "$(runs_for "$size")" "$work/first-$size.csv" "$restore"
rm -rf "$work/host-$size"
echo "### CPU time per MiB (first runs, 16 MiB to 64 MiB)"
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

"$top/bench/callgrind.sh"
echo

echo "### Microbenchmarks (one call, CPU time)"
echo
echo '```'
"$build/bench/xjmaint_micro" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(Find|Add|Benchmark|-)'
echo '```'
