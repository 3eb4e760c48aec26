#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures xjmaint with drive C given as an image file: a 2 GiB sparse FAT32 image beside the
# same files given as a directory, side by side, each run of the one followed by a run of the
# other, so that the machine's moods fall on both alike. The worst case first: a first run,
# which replaces CONFIG.SYS (and writes classes.ini); then an up-to-date run. Prints medians
# in milliseconds, their ratio, and the bytes that one run reads from the image (strace's
# count of what pread64 returned), as Markdown for docs/performance.md. Needs dosfstools,
# mtools and strace (Debian packages).
# Usage: bench/image.sh [RUNS] [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-21}
build=$(cd "${2:-$top/build/demo}" 2>/dev/null && pwd || echo "$top/build/demo")
if [ ! -x "$build/xjmaint" ]; then
  (cd "$top" && cmake --workflow --preset demo >/dev/null)
fi
program=$build/xjmaint
work=$(mktemp -d "${TMPDIR:-/tmp}/xjmaint-image-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
mkfs=$(PATH=$PATH:/usr/sbin:/sbin command -v mkfs.fat)

profile=$'[ZOR_XJ]\r\nRELEASE=3\r\nPATH=D:\\ZEDUDA\r\nCOMPONENTS=[BASE][GUI]\r\n'
config=$'REM boot configuration\r\nSET HELP=C:\\HELP;\r\nSET KEYS=ON\r\n'
printf '%s' "$profile" > "$work/ZORLVL.INI"
printf '%s' "$config" > "$work/CONFIG.SYS"

# The image form: drive C a sparse 2 GiB FAT32 volume.
mkdir -p "$work/image/drives/D/ZEDUDA/NETLIB"
touch "$work/image/drives/D/ZEDUDA/NETLIB/XJGMDL10.DLL"
truncate -s 2G "$work/image/drives/C"
"$mkfs" -F 32 "$work/image/drives/C" >/dev/null
mcopy -i "$work/image/drives/C" "$work/ZORLVL.INI" "$work/CONFIG.SYS" ::/
# The directory form: the same files.
mkdir -p "$work/dir/drives/C" "$work/dir/drives/D/ZEDUDA/NETLIB"
touch "$work/dir/drives/D/ZEDUDA/NETLIB/XJGMDL10.DLL"
cp "$work/ZORLVL.INI" "$work/CONFIG.SYS" "$work/dir/drives/C/"

restore_image() { rm -f "$work/image/classes.ini"; mcopy -o -i "$work/image/drives/C" "$work/CONFIG.SYS" ::/; }
restore_dir() { rm -f "$work/dir/classes.ini"; cp "$work/CONFIG.SYS" "$work/dir/drives/C/"; }

# One timed run in a host root: its wall time in microseconds, by bash's own clock, so that
# nothing but the run is started between the two readings.
timed() {
  local start end
  cd "$1"
  start=${EPOCHREALTIME/./}
  "$program" || true
  end=${EPOCHREALTIME/./}
  cd "$work"
  echo $((end - start))
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

measure() { # first|uptodate: prints "image-median dir-median"
  local kind=$1 i
  : > "$work/t-image"; : > "$work/t-dir"
  for ((i = 0; i < runs; i++)); do
    if [ "$kind" = first ]; then restore_image; restore_dir; fi
    timed "$work/image" >> "$work/t-image"
    timed "$work/dir" >> "$work/t-dir"
  done
  echo "$(median < "$work/t-image") $(median < "$work/t-dir")"
}

# Bytes read from the image by one first run and one up-to-date run.
read_bytes() {
  (cd "$work/image" && strace -f -qq -e trace=pread64 -o "$work/trace" "$program") || true
  awk -F'= ' '/pread64/ { n += $NF } END { print n + 0 }' "$work/trace"
}
restore_image
first_bytes=$(read_bytes)
uptodate_bytes=$(read_bytes)

read -r first_image first_dir < <(measure first)
read -r up_image up_dir < <(measure uptodate)
ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "Machine: $(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg) before; $runs runs each, medians."
echo
echo "| run | image (ms) | directory (ms) | image / directory | bytes read from the image |"
echo "|---|---|---|---|---|"
echo "| first run (replaces CONFIG.SYS) | $(ms "$first_image") | $(ms "$first_dir") | $(ratio "$first_image" "$first_dir") | $first_bytes |"
echo "| up-to-date run | $(ms "$up_image") | $(ms "$up_dir") | $(ratio "$up_image" "$up_dir") | $uptodate_bytes |"
