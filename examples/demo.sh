#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows on a copy of the example host root what a run of xjmaint would do, runs it, shows what
# it did, and runs it again to show that a second run changes nothing.
# Usage: demo.sh XJMAINT XJMAINT_PREVIEW EXAMPLE_HOST_ROOT
set -euo pipefail

program=$1
preview=$2
example=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/xjmaint-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/host
mkdir "$root"
cp -R "$example/." "$root"

show() { # CR, LF and Ctrl-Z made visible, one line of the file per line
  sed -e 's/\r$/ [CR LF]/' -e 's/\x1a/[Ctrl-Z]/g' "$1"
}

echo "Host root: a copy of $example"
echo
echo "== Before the run: what it would do (xjmaint-preview) =="
would=0
NO_COLOR=1 "$preview" "$root" || would=$?
echo "(xjmaint-preview exit status $would: a run would change something)"
cp "$root/drives/C/CONFIG.SYS" "$work/CONFIG.SYS.before"

status=0
(cd "$root" && "$program") || status=$?
echo
echo "== The run: xjmaint exit status $status =="
echo
echo "== Class registry after (classes.ini) =="
if [ -f "$root/classes.ini" ]; then cat "$root/classes.ini"; else echo "(none registered)"; fi
echo
echo "== What the run changed in C:\\CONFIG.SYS =="
diff -u --label 'CONFIG.SYS before' --label 'CONFIG.SYS after' \
  <(show "$work/CONFIG.SYS.before") <(show "$root/drives/C/CONFIG.SYS") || true
[ "$would" -eq 1 ] || status=1

cp "$root/drives/C/CONFIG.SYS" "$work/CONFIG.SYS.first"
cp "$root/classes.ini" "$work/classes.ini.first" 2>/dev/null || true
again=0
(cd "$root" && "$program") || again=$?
echo
echo "== A second run: exit status $again =="
[ "$again" -eq 0 ] || status=$again
if cmp -s "$work/CONFIG.SYS.first" "$root/drives/C/CONFIG.SYS" &&
  cmp -s "$work/classes.ini.first" "$root/classes.ini"; then
  echo "CONFIG.SYS and classes.ini unchanged: the directory is listed once, the classes registered once."
else
  echo "The second run changed something."
  status=1
fi
after=0
"$preview" "$root" >/dev/null || after=$?
echo "xjmaint-preview now: exit status $after (0: a run would change nothing)"
[ "$after" -eq 0 ] || status=1
exit "$status"
