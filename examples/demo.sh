#!/usr/bin/env bash
# Runs xjmaint once on a copy of the example host root and shows what it did.
# Usage: demo.sh XJMAINT EXAMPLE_HOST_ROOT
set -euo pipefail

program=$1
example=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/xjmaint-demo-XXXXXX")
trap 'rm -rf "$root"' EXIT
cp -R "$example/." "$root"

show() { # CR, LF and Ctrl-Z made visible, one line of the file per line
  sed -e 's/\r$/ [CR LF]/' -e 's/\x1a/[Ctrl-Z]/g' "$1"
}

echo "Host root: a copy of $example"
echo
echo "== Class registry before (classes.ini) =="
if [ -f "$root/classes.ini" ]; then cat "$root/classes.ini"; else echo "(none registered)"; fi
cp "$root/drives/C/CONFIG.SYS" "$root/CONFIG.SYS.before"

status=0
(cd "$root" && "$program") || status=$?
echo
echo "== Exit status: $status =="
echo
echo "== Class registry after (classes.ini) =="
if [ -f "$root/classes.ini" ]; then cat "$root/classes.ini"; else echo "(none registered)"; fi
echo
echo "== What the run changed in C:\\CONFIG.SYS =="
diff -u --label 'CONFIG.SYS before' --label 'CONFIG.SYS after' \
  <(show "$root/CONFIG.SYS.before") <(show "$root/drives/C/CONFIG.SYS") || true

cp "$root/drives/C/CONFIG.SYS" "$root/CONFIG.SYS.first"
cp "$root/classes.ini" "$root/classes.ini.first" 2>/dev/null || true
again=0
(cd "$root" && "$program") || again=$?
echo
echo "== A second run: exit status $again =="
[ "$again" -eq 0 ] || status=$again
if cmp -s "$root/CONFIG.SYS.first" "$root/drives/C/CONFIG.SYS" &&
  cmp -s "$root/classes.ini.first" "$root/classes.ini"; then
  echo "CONFIG.SYS and classes.ini unchanged: the directory is listed once, the classes registered once."
else
  echo "The second run changed something."
  status=1
fi
exit "$status"
