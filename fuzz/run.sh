#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each, from the seed corpora, and prints
# the executions each made. Usage: run.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
secs=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for alvo in reception settings date_text frames decoder; do
  mkdir -p "$work/$alvo"
  cp "$here/corpus/$alvo"/* "$work/$alvo/"
  log="$work/$alvo.log"
  if ! LC_ALL=C "$build/fuzz/fuzz_$alvo" -max_total_time="$secs" -max_len=1024 -timeout=10 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz_$alvo-" "$work/$alvo" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$alvo: FAILED (artifact in $build)"
    exit 1
  fi
  echo "fuzz_$alvo: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') executions in ${secs}s, no findings"
done
