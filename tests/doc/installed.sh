#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, as `cmake --install --prefix` does after a
# configure with another prefix, and checks what a reader of the installed documents gets: the
# manual pages name the installed host.md and are clean for mandoc, the links of the installed
# Markdown documents lead to installed files and headings, and the installed README names
# nothing that only the source tree has. The pages in the build directory name a host.md that
# is there before anything is installed.
# Usage: installed.sh CMAKE BUILD_DIR DOCDIR MANDIR [MANDOC]
set -euo pipefail

cmake=$1 build=$2 docdir=$3 mandir=$4 mandoc=${5:-}
case $docdir$mandir in /*)
  echo "absolute install directories: nothing to place under another prefix"
  exit 77
  ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/xjmaint-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The heading anchors of a Markdown file, as GitHub makes them.
anchors() {
  grep -E '^#+ ' "$1" | sed -E 's/^#+ //' | tr '[:upper:]' '[:lower:]' |
    sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# Every relative link of a Markdown file leads to a file, and every #anchor to a heading.
check_links() {
  local file=$1 dir target path anchor
  dir=$(dirname "$file")
  while read -r target; do
    case $target in http://* | https://* | mailto:*) continue ;; esac
    path=${target%%#*}
    anchor=
    [[ $target == *'#'* ]] && anchor=${target#*#}
    [ -n "$path" ] || path=$(basename "$file")
    if [ ! -e "$dir/$path" ]; then
      fail "${file#"$work"/}: link $target: no $path beside it"
    elif [ -n "$anchor" ] && ! anchors "$dir/$path" | grep -qx -- "$anchor"; then
      fail "${file#"$work"/}: link $target: no such heading"
    fi
  done < <(grep -oE '\]\([^)]+\)' "$file" | sed -E 's/^\]\(//; s/\)$//')
}

# The page that `man -l` shows in the build directory.
named=$(sed -n 's/^\.I \(.*host\.md\)$/\1/p' "$build/xjmaint.8")
[ -n "$named" ] && [ -f "$named" ] || fail "build tree: xjmaint.8 names no host.md that is there: '$named'"

# A prefix given only at install time, and a staged install for a package of prefix /usr.
for install in "prefix" "stage"; do
  if [ "$install" = prefix ]; then
    prefix=$work/prefix root=$prefix
    "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  else
    prefix=/usr root=$work/stage/usr
    DESTDIR=$work/stage "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  fi
  page=$root/$mandir/man8/xjmaint.8
  grep -q "^\.I $prefix/$docdir/docs/host\.md$" "$page" ||
    fail "$install: xjmaint.8 does not name $prefix/$docdir/docs/host.md: $(grep -h 'host\.md' "$page" | head -1)"
  [ -f "$root/$docdir/docs/host.md" ] || fail "$install: no $docdir/docs/host.md installed"
  if [ -n "$mandoc" ]; then
    for installed in "$root/$mandir"/man*/*; do
      lint=$("$mandoc" -T lint "$installed" 2>&1) || fail "$install: mandoc: $lint"
    done
  fi
  source_paths=$(grep -noE '(^|[^A-Za-z0-9_.-])(src|tests|bench|examples|tools|build|\.ci)/' \
    "$root/$docdir/README.md" || true)
  [ -z "$source_paths" ] ||
    fail "$install: the installed README names paths of the source tree: $(tr '\n' ' ' <<<"$source_paths")"
  for document in "$root/$docdir/README.md" "$root/$docdir"/docs/*.md; do
    check_links "$document"
  done
done
[ "$failed" -eq 0 ] && echo "installed documents hold"
exit "$failed"
