#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures xjmaint with drive C a 2 GiB FAT32 disk in each container format, served in place by
# the block engine, beside the same disk raw, and beside what serving it took before: converting
# the container to raw, running on the raw disk, and converting it back. The worst case first:
# a first run, which replaces CONFIG.SYS and so starts the engine twice (to read, then to
# write); then an up-to-date run, which starts it once. Prints medians in milliseconds as
# Markdown for docs/performance.md. Needs qemu-utils, libnbd0, dosfstools and mtools (Debian
# packages).
# The disk holds DATA_MIB MiB of other files (default 1024), as a machine's disk holds its
# system: what a conversion must copy, and a run need not.
# Usage: [DATA_MIB=N] bench/container.sh [RUNS] [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
data_mib=${DATA_MIB:-1024}
build=$(cd "${2:-$top/build/demo}" 2>/dev/null && pwd || echo "$top/build/demo")
if [ ! -x "$build/xjmaint" ]; then
  (cd "$top" && cmake --workflow --preset demo >/dev/null)
fi
program=$build/xjmaint
work=$(mktemp -d "${TMPDIR:-/tmp}/xjmaint-container-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
mkfs=$(PATH=$PATH:/usr/sbin:/sbin command -v mkfs.fat)

profile=$'[ZOR_XJ]\r\nRELEASE=3\r\nPATH=D:\\ZEDUDA\r\nCOMPONENTS=[BASE][GUI]\r\n'
config=$'REM boot configuration\r\nSET HELP=C:\\HELP;\r\nSET KEYS=ON\r\n'
printf '%s' "$profile" > "$work/ZORLVL.INI"
printf '%s' "$config" > "$work/CONFIG.SYS"

# The disk: a sparse 2 GiB FAT32 volume with the installation and the other files.
truncate -s 2G "$work/disk.raw"
"$mkfs" -F 32 "$work/disk.raw" >/dev/null
mkdir "$work/files"
for i in $(seq 1 $((data_mib / 16))); do head -c 16M /dev/urandom > "$work/files/DATA$i.BIN"; done
mcopy -i "$work/disk.raw" "$work/ZORLVL.INI" "$work/CONFIG.SYS" "$work"/files/* ::/

formats=("raw:raw:" "qcow2:qcow2:" "vdi:vdi:" "vmdk:vmdk:" "vhd:vpc:force_size=on"
  "vhdx:vhdx:")
for entry in "${formats[@]}"; do
  IFS=: read -r name format options <<<"$entry"
  if [ "$name" != raw ]; then
    qemu-img convert -f raw -O "$format" ${options:+-o "$options"} "$work/disk.raw" \
      "$work/disk.$name"
    cp "$work/disk.$name" "$work/pristine.$name"
  fi
  mkdir -p "$work/$name/drives/D/ZEDUDA/NETLIB"
  touch "$work/$name/drives/D/ZEDUDA/NETLIB/XJGMDL10.DLL"
  ln -s "$work/disk.$name" "$work/$name/drives/C"
done
cp "$work/disk.raw" "$work/pristine.raw"

restore() { # name
  rm -f "$work/$1/classes.ini"
  cp --sparse=always "$work/pristine.$1" "$work/disk.$1"
}

# One timed command, its wall time in microseconds, by bash's own clock.
timed() {
  local start end
  start=${EPOCHREALTIME/./}
  "$@" >/dev/null 2>&1 || true
  end=${EPOCHREALTIME/./}
  echo $((end - start))
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

run_in() { (cd "$work/$1" && "$program"); }

# What serving the container took without the engine: to raw, a run, and back.
round_trip() { # name format options
  qemu-img convert -f "$2" -O raw "$work/disk.$1" "$work/round.raw"
  mkdir -p "$work/round/drives/D/ZEDUDA/NETLIB"
  touch "$work/round/drives/D/ZEDUDA/NETLIB/XJGMDL10.DLL"
  ln -sf "$work/round.raw" "$work/round/drives/C"
  (cd "$work/round" && "$program")
  qemu-img convert -f raw -O "$2" ${3:+-o "$3"} "$work/round.raw" "$work/disk.$1"
  rm -f "$work/round.raw" "$work/round/classes.ini"
}

ms() { awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; }

echo "Machine: $(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg) before; a 2 GiB disk holding"
echo "$data_mib MiB of files; $runs runs each, medians."
echo
echo "| format | first run (ms) | up-to-date run (ms) | convert, run, convert back (ms) | first run / round trip |"
echo "|---|---|---|---|---|"
for entry in "${formats[@]}"; do
  IFS=: read -r name format options <<<"$entry"
  : > "$work/t-first"
  : > "$work/t-up"
  : > "$work/t-round"
  for ((i = 0; i < runs; i++)); do
    restore "$name"
    timed run_in "$name" >> "$work/t-first"
    timed run_in "$name" >> "$work/t-up"
    if [ "$name" != raw ]; then
      restore "$name"
      timed round_trip "$name" "$format" "$options" >> "$work/t-round"
    fi
  done
  first=$(median < "$work/t-first")
  up=$(median < "$work/t-up")
  if [ "$name" = raw ]; then
    echo "| raw (no engine) | $(ms "$first") | $(ms "$up") | | |"
  else
    round=$(median < "$work/t-round")
    echo "| $name | $(ms "$first") | $(ms "$up") | $(ms "$round") | $(awk -v a="$first" -v b="$round" 'BEGIN { printf "1/%.0f", b / a }') |"
  fi
done
