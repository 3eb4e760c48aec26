#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the build hardened what it says it did: the stack protector and _FORTIFY_SOURCE
# in the program's own code, full RELRO (BIND_NOW and a GNU_RELRO segment) in every program
# that has a dynamic section.
# Usage: check.sh READELF NM STACK FORTIFY RELRO CXXFLAGS LDFLAGS LIBRARY... -- PROGRAM...
# STACK, FORTIFY and RELRO are CMake booleans: what the build chose. CXXFLAGS and LDFLAGS are
# the packager's flags (with those of the build type): whatever they leave to the build must be
# hardened, whatever the build thought. Exits 77 (skipped) when nothing is to be hardened, as
# when a packager's own flags choose every item.
set -euo pipefail

readelf=$1 nm=$2 stack=$3 fortify=$4 relro=$5 cxxflags=$6 ldflags=$7
shift 7
libraries=()
while [ "$1" != -- ]; do
  libraries+=("$1")
  shift
done
shift
programs=("$@")

on() { case "${1^^}" in ON | TRUE | YES | 1) return 0 ;; *) return 1 ;; esac; }
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# What the flags ask for, told from them alone: every item unless they turn it off.
[[ $cxxflags == *-fno-stack-protector* ]] || stack=ON
last_optimisation=$(grep -oE '(^|[[:space:]])-O[^[:space:]]*' <<<"$cxxflags" | tail -1 | tr -d '[:space:]' || true)
if [[ -n $last_optimisation && $last_optimisation != -O0 && $cxxflags != *-fsanitize=* &&
  ! $cxxflags =~ -U_FORTIFY_SOURCE|_FORTIFY_SOURCE=0 ]]; then
  fortify=ON
fi
[[ $ldflags =~ norelro|-z[,[:space:]]lazy ]] || relro=ON

if ! on "$stack" && ! on "$fortify" && ! on "$relro"; then
  echo "the build hardens nothing by itself"
  exit 77
fi

# Every library has functions with buffers on the stack; the fortified calls (snprintf, strcat)
# are in some of them.
fortified=
for library in "${libraries[@]}"; do
  undefined=$("$nm" -u "$library")
  if on "$stack"; then
    grep -Eq '__stack_chk_fail(_local)?$' <<<"$undefined" ||
      fail "$library: no call of __stack_chk_fail: built without a stack protector"
  fi
  fortified+=$(grep -v '__stack_chk' <<<"$undefined" | grep -E '__[a-z]+_chk$' || true)
done
if on "$fortify" && [ -z "$fortified" ]; then
  fail "no __*_chk call in ${libraries[*]}: built without _FORTIFY_SOURCE"
fi

for program in "${programs[@]}"; do
  if on "$stack"; then
    symbols=$("$readelf" -sW "$program")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program: no __stack_chk_fail"
  fi
  if on "$relro"; then
    dynamic=$("$readelf" -dW "$program")
    if grep -q 'no dynamic section' <<<"$dynamic"; then
      echo "$program: no dynamic section (linked -static): nothing to bind or protect"
      continue
    fi
    grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" ||
      fail "$program: not bound at load time (no BIND_NOW)"
    segments=$("$readelf" -lW "$program")
    grep -q GNU_RELRO <<<"$segments" || fail "$program: no GNU_RELRO segment"
  fi
done
[ "$failed" -eq 0 ] && echo "hardened: stack $stack, fortify $fortify, relro $relro"
exit "$failed"
