#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a fuzz target for a bounded time on its seed corpus, keeping the corpus unchanged.
# Usage: run_fuzzer.sh TARGET SECONDS SEED_CORPUS ARTIFACT_PREFIX
set -euo pipefail
target=$1 seconds=$2 seeds=$3 artifacts=$4
found=$(mktemp -d "${TMPDIR:-/tmp}/xjmaint-corpus-XXXXXX")
trap 'rm -rf "$found"' EXIT
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts" "$found" "$seeds"
