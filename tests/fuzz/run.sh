#!/usr/bin/env bash
# Runs each fuzz target for SECONDS (default 60), one after another, from its seed
# corpus in tests/fuzz/corpus plus what earlier runs found (kept in the build dir).
# Usage: tests/fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
# A finding is saved under BUILD_DIR/fuzz-findings and fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "$1" && pwd)
seconds=${2:-60}
shift 2 || shift $#
targets=("$@")
((${#targets[@]})) || targets=(block chunk lode_page lode_file pyargs)

findings=$build_dir/fuzz-findings
mkdir -p "$findings"
failed=()
for t in "${targets[@]}"; do
  work=$build_dir/fuzz-corpus/$t
  mkdir -p "$work"
  log=$build_dir/fuzz-$t.log
  echo "fuzz: $t for ${seconds}s (log $log)"
  if ! nice -n 19 "$build_dir/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=25 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$t-" \
      "$work" "$here/corpus/$t" >"$log" 2>&1; then
    grep -E "ERROR|runtime error|fuzz check failed|Test unit written" "$log" | head -5 || true
    failed+=("$t")
  else
    grep -E "^stat::number_of_executed_units" "$log" | sed "s/^/fuzz: $t /" || true
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no finding"
