#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures xjmaint with drive C given as a FAT image file, each shape beside the same files
# given as a directory and beside the least that the edit must read and write (the bench
# helper xjmaint_fat_shape works that out from the image before and after a run, apart from
# the code under measure). First runs, which replace CONFIG.SYS (and write classes.ini), as
# Markdown tables for docs/performance.md, the worst case first:
#   - the image's I/O on each type (FAT12, FAT16, FAT32, a FAT32 partition of a disk): bytes
#     read and written against the least, the most reads of one sector, the flushes, the calls;
#   - by the size of CONFIG.SYS on FAT32: CPU and wall time, peak resident size and system
#     calls against the directory form;
#   - by how full the volume is, 2 GiB to 2 TiB, empty and 90 % full;
#   - a root directory of 60,000 entries, and a CONFIG.SYS in pieces.
# The I/O is strace's count of what the image's descriptors read, wrote and flushed; times are
# medians, with the image put back before every run: wall times hyperfine's, CPU times perf's,
# of runs of the image form and the directory form in turn.
# Needs dosfstools, mtools, strace, hyperfine and perf (Debian packages: linux-perf; without it
# the CPU times are hyperfine's means of the kernel's coarser ones), and about 2 GB of free
# disk for the largest images, which are sparse. PROGRAM names another xjmaint to measure (an
# older build, say); BEFORE names one whose CPU time the sizes' table gives too, its runs in
# turn with the others'; SKIP_LARGE=1 leaves out the volumes above 32 GiB.
# Usage: bench/image.sh [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-21}
build=$top/build/bench
if [ ! -x "$build/xjmaint" ] || [ ! -x "$build/bench/xjmaint_fat_shape" ]; then
  (cd "$top" && cmake --workflow --preset bench >/dev/null)
fi
program=${PROGRAM:-$build/xjmaint}
shape=$build/bench/xjmaint_fat_shape
work=$(mktemp -d "${TMPDIR:-/tmp}/xjmaint-image-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
mkfs=$(PATH=$PATH:/usr/sbin:/sbin command -v mkfs.fat)

printf '[ZOR_XJ]\r\nRELEASE=3\r\nPATH=D:\\ZEDUDA\r\nCOMPONENTS=[BASE][GUI]\r\n' > "$work/ZORLVL.INI"
printf '[Classes]\r\nDTDisk=desk\r\nDTPrinter=desk\r\nDTFolder=desk\r\nDTDataFile=desk\r\n' \
  > "$work/classes.ini"
config() { # config SIZE: a CONFIG.SYS of SIZE bytes and its end marker, its SET HELP lacking
  { "$build/bench/xjmaint_config_text" "$1" second-crlf; printf '\x1a'; } # the directory
}

# volume FILE SIZE MKFS-OPTIONS...: a sparse FAT volume.
volume() {
  local file=$1 size=$2
  shift 2
  rm -f "$file"
  truncate -s "$size" "$file"
  "$mkfs" "$@" "$file" >/dev/null
}

# roots NAME SIZE: host roots NAME/image (drive C the image NAME/c.img, ZORLVL.INI and a
# CONFIG.SYS of SIZE bytes in its root, behind what is there already) and NAME/dir (drive C
# a directory with the same files). What a run changes of the image but free clusters, its
# start up to the end of the root directory, is kept in NAME/c.orig and put back in place
# before each run, and flushed, as the directory form's files are: so the image stays one
# file whose table is in the page cache, as a volume's that is in use, and no run flushes
# what the putting back wrote. OFFSET, when set, is the volume's byte offset in a disk image.
roots() {
  local dir=$work/$1 size=$2 at=${OFFSET:-0}
  config "$size" > "$dir/CONFIG.SYS"
  mcopy -i "$dir/c.img@@$at" "$work/ZORLVL.INI" "$dir/CONFIG.SYS" ::/
  head -c "$("$shape" metadata "$dir/c.img" "$at")" "$dir/c.img" > "$dir/c.orig"
  for form in image dir; do
    mkdir -p "$dir/$form/drives/D/ZEDUDA/NETLIB"
    touch "$dir/$form/drives/D/ZEDUDA/NETLIB/XJGMDL10.DLL"
  done
  ln -s "$dir/c.img" "$dir/image/drives/C"
  mkdir -p "$dir/dir/drives/C"
  cp "$work/ZORLVL.INI" "$dir/CONFIG.SYS" "$dir/dir/drives/C/"
  printf '#!/bin/sh\ndd if=%s of=%s conv=notrunc status=none && sync %s && cp %s %s\n' \
    "$dir/c.orig" "$dir/c.img" "$dir/c.img" "$work/classes.ini" "$dir/image/classes.ini" \
    > "$dir/restore-image"
  printf '#!/bin/sh\ncp %s %s && sync %s && cp %s %s\n' "$dir/CONFIG.SYS" \
    "$dir/dir/drives/C/CONFIG.SYS" "$dir/dir/drives/C/CONFIG.SYS" "$work/classes.ini" \
    "$dir/dir/classes.ini" > "$dir/restore-dir"
  chmod +x "$dir/restore-image" "$dir/restore-dir"
  echo "$at" > "$dir/offset"
}

# io NAME [NOLEAST]: one first run on the image, traced: "read written flushes calls most
# least-read least-written", most being the most reads of one 512-byte sector; the least
# left out (0 0) with NOLEAST.
io() {
  local dir=$work/$1 image least="0 0"
  image=$(readlink -f "$dir/c.img")
  "$dir/restore-image"
  (cd "$dir/image" && strace -f -qq -y -s 0 -e trace=pread64,pwrite64,fsync -o "$dir/trace" \
    "$program") || true
  if [ -z "${2:-}" ]; then
    head -c "$(stat -c %s "$dir/c.orig")" "$dir/c.img" > "$dir/c.after"
    least=$("$shape" minimum "$dir/c.orig" "$dir/c.after" "$(cat "$dir/offset")" \
      "$([ -e "$dir/disk" ] && echo 1 || echo 0)" 2>/dev/null || echo "0 0")
    rm -f "$dir/c.after"
  fi
  awk -v image="<$image>" -v least="$least" '
    index($0, image) == 0 { next }
    /pread64\(/ && match($0, /, [0-9]+, [0-9]+\) += [0-9]+$/) {
      split(substr($0, RSTART + 2), f, /[,)= ]+/)
      read += f[3]; calls++
      for (s = int(f[2] / 512); s <= int((f[2] + f[3] - 1) / 512); s++) if (++n[s] > most) most = n[s]
    }
    /pwrite64\(/ && match($0, /= [0-9]+$/) { written += substr($0, RSTART + 2); calls++ }
    /fsync\(/ { flushes++ }
    END { printf "%d %d %d %d %d %s\n", read, written, flushes, calls, most, least }' "$dir/trace"
}

# CPU time as perf counts it (its task-clock, in nanoseconds: the kernel's user and system
# times of a run of a few milliseconds are too coarse), where it can.
perf_counts=$(perf stat -x, -e task-clock true 2>&1 >/dev/null | grep -c task-clock || true)
# A form is image or dir, or before: the image form run by the build that BEFORE names.
root_of() { if [ "$1" = before ]; then echo image; else echo "$1"; fi; }
program_of() { if [ "$1" = before ]; then echo "$BEFORE"; else echo "$program"; fi; }
# cpu_of NAME FORM: the CPU time of one first run, in ms; hyperfine's mean of user + system
# where perf cannot count.
cpu_of() {
  local dir=$work/$1 form=$2 root
  root=$(root_of "$form")
  "$dir/restore-$root"
  if [ "$perf_counts" = 1 ]; then
    (cd "$dir/$root" && perf stat -x, -e task-clock -o "$dir/perf" "$(program_of "$form")") ||
      true
    awk -F, '$3 == "task-clock" { print $1 }' "$dir/perf"
  else
    awk '/"user"/ { u = $2 } /"system"/ { s = $2 }
         END { gsub(",", "", u); gsub(",", "", s); printf "%.3f\n", (u + s) * 1e3 }' \
      "$dir/$form.json"
  fi
}
median() { sort -g | awk '{ a[NR] = $1 } END { printf "%.2f", a[int((NR + 1) / 2)] }'; }

# timed NAME N FORM...: for each form, the medians of N first runs, in ms: "wall cpu ...".
# Wall times are hyperfine's; the CPU times are taken from runs of the forms in turn, so that
# what else the machine does falls on each alike.
timed() {
  local name=$1 dir=$work/$1 n=$2 form i out=""
  shift 2
  for form in "$@"; do
    (cd "$dir/$(root_of "$form")" && hyperfine -N --warmup 2 --runs "$n" --style none \
      --prepare "$dir/restore-$(root_of "$form")" --export-json "$dir/$form.json" \
      "$(program_of "$form")" >/dev/null)
    : > "$dir/$form.cpu"
  done
  for ((i = 0; i < n; i++)); do
    for form in "$@"; do cpu_of "$name" "$form" >> "$dir/$form.cpu"; done
  done
  for form in "$@"; do
    out+="$(awk '/"median"/ { gsub(",", "", $2); printf "%.2f", $2 * 1e3 }' "$dir/$form.json")"
    out+=" $(median < "$dir/$form.cpu") "
  done
  echo "$out"
}

# rss NAME FORM: the median peak resident size of RUNS first runs, in KiB: the pages of the
# program's own file that the kernel maps with those a run touches move it by a tenth from one
# run to the next.
rss() {
  local dir=$work/$1 form=$2 i
  for ((i = 0; i < runs; i++)); do
    "$dir/restore-$form"
    (cd "$dir/$form" && /usr/bin/time -f %M -o "$dir/rss" "$program") || true
    cat "$dir/rss"
  done | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

# calls NAME FORM: the system calls of one first run.
calls() {
  local dir=$work/$1 form=$2
  "$dir/restore-$form"
  (cd "$dir/$form" && strace -f -c -o "$dir/count" "$program") || true
  awk '$NF == "total" { print $4 }' "$dir/count"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "–" }'; }
mib() { awk -v b="$1" 'BEGIN { if (b >= 1048576) printf "%.1f MiB", b / 1048576; else printf "%.1f KiB", b / 1024 }'; }
human() {
  case $1 in
    1024) echo "1 KiB" ;; 4096) echo "4 KiB" ;; 65536) echo "64 KiB" ;; 1048576) echo "1 MiB" ;;
    16777216) echo "16 MiB" ;; *) echo "$1 bytes" ;;
  esac
}
runs_for() { # fewer runs for the large files and volumes
  if [ "$1" -ge 16777216 ]; then echo $(((runs + 3) / 4)); elif [ "$1" -ge 1048576 ]; then
    echo $(((runs + 1) / 2)); else echo "$runs"; fi
}
# Table rows, the worst first: the largest in column $1 (the row's first cell is column 1).
sorted() { sort -t'|' -k"$(($1 + 1))" -g -r; }

echo "Machine: $(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg) before; $runs runs of each"
echo "first run (fewer on the largest), medians; CPU time $([ "$perf_counts" = 1 ] && echo "perf's task-clock" || echo "hyperfine's user + system")."

# --- The image's I/O on each type, a CONFIG.SYS of 4 KiB.
mkdir -p "$work/fat12" "$work/fat16" "$work/fat32" "$work/disk"
volume "$work/fat12/c.img" 1440K -F 12 -s 1
volume "$work/fat16/c.img" 256M -F 16
volume "$work/fat32/c.img" 2G -F 32
# A disk: its MBR's one entry a FAT32 partition (type 0x0C) from sector 2048 to its end.
truncate -s 2G "$work/disk/c.img"
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
{ printf '\x00\x00\x00\x00\x0c\x00\x00\x00'; le32 2048; le32 $((4194304 - 2048)); } |
  dd of="$work/disk/c.img" bs=1 seek=446 conv=notrunc status=none
printf '\x55\xaa' | dd of="$work/disk/c.img" bs=1 seek=510 conv=notrunc status=none
"$mkfs" -F 32 --offset 2048 "$work/disk/c.img" $(((4194304 - 2048) / 2)) >/dev/null
touch "$work/disk/disk"
for name in fat12 fat16 fat32; do roots "$name" 4096; done
OFFSET=$((2048 * 512)) roots disk 4096

echo
echo "### The image's I/O on each type (first run, CONFIG.SYS of 4 KiB)"
echo
echo "| volume | read | least | read / least | most reads of a sector | written | least | written / least | flushes | calls |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for name in fat12 fat16 fat32 disk; do
  read -r r w f c most lr lw < <(io "$name")
  case $name in
    fat12) what="FAT12, 1.44 MB floppy" ;; fat16) what="FAT16, 256 MiB" ;;
    fat32) what="FAT32, 2 GiB" ;; disk) what="FAT32 partition of a 2 GiB disk" ;;
  esac
  echo "| $what | $r | $lr | $(ratio "$r" "$lr") | $most | $w | $lw | $(ratio "$w" "$lw") | $f | $c |"
done | sorted 4

# --- By size, on FAT32 2 GiB.
echo
echo "### By the size of CONFIG.SYS (first run, FAT32 2 GiB), beside the directory form"
echo
before_head="" before_rule="" forms="image dir"
if [ -n "${BEFORE:-}" ]; then
  before_head=" CPU before / directory |" before_rule="---|" forms+=" before"
fi
echo "| CONFIG.SYS | CPU image (ms) | CPU directory (ms) | CPU image / directory |$before_head wall image / directory | peak RSS image / directory | read / least | written / least | system calls image / directory |"
echo "|---|---|---|---|${before_rule}---|---|---|---|---|"
for size in 1024 4096 65536 1048576 16777216; do
  name=size-$size
  mkdir -p "$work/$name"
  volume "$work/$name/c.img" 2G -F 32
  roots "$name" "$size"
  read -r r w f c most lr lw < <(io "$name")
  n=$(runs_for "$size")
  read -r iwall icpu dwall dcpu _ bcpu < <(timed "$name" "$n" $forms)
  irss=$(rss "$name" image)
  drss=$(rss "$name" dir)
  before_cell=""
  [ -n "${BEFORE:-}" ] && before_cell=" $(ratio "$bcpu" "$dcpu") |"
  echo "| $(human "$size") | $icpu | $dcpu | $(ratio "$icpu" "$dcpu") |$before_cell $(ratio "$iwall" "$dwall") | $(ratio "$irss" "$drss") ($(mib $((irss * 1024))) / $(mib $((drss * 1024)))) | $(ratio "$r" "$lr") | $(ratio "$w" "$lw") | $(calls "$name" image) / $(calls "$name" dir) |"
  rm -rf "${work:?}/$name"
done | sorted 4

# --- By how full the volume is: empty, and 90 % full with its free clusters at its end.
echo
echo "### By how full the volume is (first run, FAT32, CONFIG.SYS of 4 KiB)"
echo
echo "| volume | empty: wall (ms), CPU (ms), peak RSS, read | 90 % full: wall (ms), CPU (ms), peak RSS, read | full / empty: wall, peak RSS |"
echo "|---|---|---|---|"
# 2 TiB less 1 MiB: mkfs.fat leaves what lies past its last cluster unused, which mtools
# will not take.
sizes="2G 32G"
[ "${SKIP_LARGE:-0}" = 1 ] || sizes+=" 256G 2T"
for size in $sizes; do
  row=""
  bytes=$size
  [ "$size" = 2T ] && bytes=$(((1 << 41) - (1 << 20)))
  for full in 0 90; do
    name=full-$size-$full
    mkdir -p "$work/$name"
    volume "$work/$name/c.img" "$bytes" -F 32
    [ "$full" = 0 ] || "$shape" fill "$work/$name/c.img" 0 "$full"
    roots "$name" 4096
    read -r r _ < <(io "$name" noleast)
    n=$runs
    case $size in 256G) n=$(((runs + 1) / 2)) ;; 2T) n=$(((runs + 3) / 4)) ;; esac
    read -r wall cpu < <(timed "$name" "$n" image)
    kib=$(rss "$name" image)
    row+="$wall $cpu $kib $r "
    rm -rf "${work:?}/$name"
  done
  read -r ew ec er eb fw fc fr fb <<<"$row"
  label=${size/G/ GiB}
  echo "| ${label/T/ TiB} | $ew, $ec, $(mib $((er * 1024))), $(mib "$eb") | $fw, $fc, $(mib $((fr * 1024))), $(mib "$fb") | $(ratio "$fw" "$ew"), $(ratio "$fr" "$er") |"
done | sorted 4

# --- A wide root directory, and a CONFIG.SYS in pieces.
echo
echo "### A wide root directory, a fragmented CONFIG.SYS (first run, FAT32 2 GiB)"
echo
echo "| shape | read | least | read / least | most reads of a sector | written / least | calls | wall image / directory | CPU image / directory |"
echo "|---|---|---|---|---|---|---|---|---|"
{
  mkdir -p "$work/wide"
  volume "$work/wide/c.img" 2G -F 32
  "$shape" entries "$work/wide/c.img" 0 60000
  roots wide 4096
  # A CONFIG.SYS of 64 KiB in pieces: the gaps that every other of 33 files of 4 KiB left.
  mkdir -p "$work/pieces"
  volume "$work/pieces/c.img" 2G -F 32
  head -c 4096 /dev/zero > "$work/pieces/one"
  for i in $(seq 0 32); do cp "$work/pieces/one" "$work/pieces/F$i.BIN"; done
  mcopy -i "$work/pieces/c.img" "$work"/pieces/F*.BIN ::/
  for i in $(seq 1 2 31); do mdel -i "$work/pieces/c.img" "::/F$i.BIN"; done
  "$shape" forget-hint "$work/pieces/c.img" 0
  roots pieces 65536
  for name in wide pieces; do
    read -r r w f c most lr lw < <(io "$name")
    read -r iwall icpu dwall dcpu < <(timed "$name" "$runs" image dir)
    case $name in
      wide) what="60,000 entries before ZORLVL.INI and CONFIG.SYS" ;;
      pieces) what="CONFIG.SYS of 64 KiB in $(mshowfat -i "$work/pieces/c.orig" ::/CONFIG.SYS |
        grep -o '<[^>]*>' | wc -l) pieces" ;;
    esac
    echo "| $what | $r | $lr | $(ratio "$r" "$lr") | $most | $(ratio "$w" "$lw") | $c | $(ratio "$iwall" "$dwall") | $(ratio "$icpu" "$dcpu") |"
  done
} | sorted 4
