#!/usr/bin/env bash
# Measures xjmaint: whole runs on the example host beside /bin/true and an equivalent sed -i
# edit, the same with CONFIG.SYS files of 4 KiB to 16 MiB, and the lookup and the insertion on
# their own. Needs hyperfine and libbenchmark-dev (Debian packages).
# Usage: bench/run.sh [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-200}
cd "$top"
cmake --workflow --preset bench >/dev/null
build=$top/build/bench
program=$build/xjmaint
work=$(mktemp -d "${TMPDIR:-/tmp}/xjmaint-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The same edit as xjmaint's: the directory behind the SET HELP list, unless it is there.
sed_edit='/^SET HELP=/{/ZEDUDA\\NETPROG/!s/\r$/D:\\ZEDUDA\\NETPROG;\r/}'

echo "== Machine =="
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "kernel $(uname -r), file system of the host root: $(stat -f -c %T "$work")"
echo

# compare NAME CONFIG: one hyperfine run of the three commands on a host root whose CONFIG.SYS
# is CONFIG, restored (and the registry removed) before every run.
compare() {
  local name=$1 config=$2 root=$work/$1
  cp -R "$top/examples/host" "$root"
  cp "$config" "$root/CONFIG.SYS.orig"
  echo "== $name: CONFIG.SYS of $(stat -c %s "$config") bytes =="
  (cd "$root" && hyperfine -N --warmup 10 --runs "$runs" --style basic \
    --prepare "cp CONFIG.SYS.orig drives/C/CONFIG.SYS" \
    -n xjmaint "$program" \
    -n /bin/true /bin/true \
    -n "sed -i" "sed -i -e '$sed_edit' drives/C/CONFIG.SYS" \
    --export-markdown "$build/$name.md" 2>&1 | grep -E 'Benchmark|Time|Range')
  echo
}

compare example "$top/examples/host/drives/C/CONFIG.SYS"

# cpu LABEL COMMAND: the CPU time (user + system) of one run, over 1000 runs in a loop; the
# loop's own fork and exec are included, as they are for every command.
cpu() {
  local label=$1 command=$2 root=$work/cpu
  rm -rf "$root" && cp -R "$top/examples/host" "$root"
  cp "$root/drives/C/CONFIG.SYS" "$root/CONFIG.SYS.orig"
  local TIMEFORMAT='%U %S'
  local times
  times=$( { time (cd "$root" && for _ in $(seq 1000); do eval "$command"; done) >/dev/null; } 2>&1)
  awk -v t="$times" -v l="$label" 'BEGIN { split(t, a, " "); printf "%-44s %.3f ms\n", l, (a[1] + a[2]) }'
}
echo "== CPU time per run on the example host, 1000 runs in a loop =="
cpu "/bin/true" "/bin/true"
cpu "xjmaint, directory already listed" "$program"
cpu "restoring CONFIG.SYS and classes.ini alone" "cp CONFIG.SYS.orig drives/C/CONFIG.SYS; rm -f classes.ini"
cpu "restoring, then xjmaint doing all its work" "cp CONFIG.SYS.orig drives/C/CONFIG.SYS; rm -f classes.ini; $program"
echo
block=$work/block
for i in $(seq 1500); do printf 'DEVICE=C:\\SYSTEM\\DRIVER%d.SYS /OPTION\r\n' "$i"; done > "$block"
for size in 4096 65536 1048576 16777216; do
  file=$work/config-$size.sys
  head -c -1 "$top/examples/host/drives/C/CONFIG.SYS" > "$file"   # without its Ctrl-Z
  while [ "$(stat -c %s "$file")" -lt "$size" ]; do
    cat "$block" >> "$file"
  done
  truncate -s "$size" "$file"
  printf '\x1a' >> "$file"
  compare "size-$size" "$file"
done

echo "== Lookup and insertion =="
"$build/bench/xjmaint_micro" --benchmark_min_time=0.2
