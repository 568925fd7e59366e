#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each and prints the executions and the
# coverage each reached. Each target resumes from what earlier runs found
# (BUILD_DIR/corpus/<target>) and from the corpus kept in the repository
# (fuzz/corpus/<target>). With --minimise, the repository's corpora are then
# replaced by the minimal set (libFuzzer -merge=1) that keeps the coverage
# of both. The date text target runs under the C locale and under a few
# regional ones built with localedef (skipped, with a word, where they
# cannot be built); SECONDS is shared among them.
# SECONDS 0 with --minimise only merges. FUZZ_TARGETS selects targets.
# Usage: run.sh BUILD_DIR SECONDS [--minimise]
set -euo pipefail
build=$(cd "$1" && pwd)
secs=$2
minimise=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=(reception settings date_text frames decoder)
for t in vornctl sim_frames; do
  [ -x "$build/fuzz/fuzz_$t" ] && targets+=("$t")
done
# FUZZ_TARGETS="decoder vornctl" runs only those.
[ -n "${FUZZ_TARGETS:-}" ] && read -r -a targets <<<"$FUZZ_TARGETS"

# Regional locales for the date text, built privately.
locales=(C)
if command -v localedef >/dev/null; then
  mkdir -p "$work/locales"
  for l in pt_BR de_DE en_US ja_JP; do
    if localedef -i "$l" -f UTF-8 "$work/locales/$l.UTF-8" >/dev/null 2>&1 || [ -e "$work/locales/$l.UTF-8/LC_TIME" ]; then
      locales+=("$l.UTF-8")
    else
      echo "fuzz_date_text: the $l locale cannot be built here, skipped"
    fi
  done
else
  echo "fuzz_date_text: localedef is not installed, the C locale only"
fi

# One run: target, seconds, locale. Prints "executions cov ft".
fuzz_one() {
  local t=$1 s=$2 loc=$3 log="$work/$1.$3.log"
  local extra=() limit=10
  [ -f "$here/$t.dict" ] && extra+=(-dict="$here/$t.dict")
  # vornctl runs whole collections against a device that answers from the
  # input: with the engine's quiet waits and holds, one input has taken
  # 100 s (a collection of two terminals whose every answer, once the input
  # runs out, is the same acknowledge). Slow, not stuck: it ends.
  [ "$t" = vornctl ] && limit=300
  mkdir -p "$build/corpus/$t"
  if ! LSAN_OPTIONS="suppressions=$here/../tests/lsan.supp" LOCPATH="$work/locales" LC_ALL="$loc" "$build/fuzz/fuzz_$t" -max_total_time="$s" -max_len=1024 -timeout="$limit" \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/fuzz_$t-" "${extra[@]}" \
      "$build/corpus/$t" "$here/corpus/$t" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz_$t ($loc): FAILED (artifact in $build)" >&2
    return 1
  fi
  local runs cov ft
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  cov=$(grep -oE '(DONE|pulse|NEW|REDUCE|INITED).*cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || echo 0)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || echo 0)
  echo "$runs $cov $ft"
}

for t in "${targets[@]}"; do
  mkdir -p "$here/corpus/$t"
  [ "$secs" -gt 0 ] || continue  # 0: merge only
  if [ "$t" = date_text ]; then
    per=$(( secs / ${#locales[@]} )); [ "$per" -ge 1 ] || per=1
    total=0
    for loc in "${locales[@]}"; do
      read -r runs cov ft < <(fuzz_one "$t" "$per" "$loc") || exit 1
      total=$(( total + runs ))
      echo "fuzz_$t ($loc): $runs executions in ${per}s, coverage $cov edges, $ft features"
    done
    echo "fuzz_$t: $total executions in ${secs}s over ${#locales[@]} locales, no findings"
  else
    read -r runs cov ft < <(fuzz_one "$t" "$secs" C) || exit 1
    echo "fuzz_$t: $runs executions in ${secs}s, coverage $cov edges, $ft features, no findings"
  fi
done

if [ "$minimise" = --minimise ]; then
  for t in "${targets[@]}"; do
    rm -rf "$work/min"; mkdir -p "$work/min"
    LOCPATH="$work/locales" LC_ALL=C "$build/fuzz/fuzz_$t" -merge=1 -max_len=1024 -timeout=10 -rss_limit_mb=2048 \
      "$work/min" "$here/corpus/$t" "$build/corpus/$t" >"$work/$t.merge.log" 2>&1
    before=$(ls "$here/corpus/$t" | wc -l)
    rm -rf "$here/corpus/$t"; mv "$work/min" "$here/corpus/$t"
    echo "fuzz_$t: corpus minimised, $before -> $(ls "$here/corpus/$t" | wc -l) inputs"
  done
fi
