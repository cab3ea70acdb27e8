#!/usr/bin/env bash
# Runs every benchmark of the release build and prints one table: program,
# hot path, yardstick, ratio and the goal set for it. Each program runs its
# subjects and yardsticks as interleaved repetitions (the ratio is of the
# medians), so a pair is never measured minutes apart.
#   scripts/bench.sh [REPETITIONS]     default 5
#   BENCH_FILTER=regex scripts/bench.sh   only programs whose name matches
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
repetitions=${1:-5}
scripts/setup.sh >/dev/null
table=$(mktemp)
logs=$(mktemp -d)
trap 'rm -rf "$table" "$logs"' EXIT
failed=()
# Programs that need more than flags (fixtures, a yardstick tool) run through
# their own script, which takes the build directory and the flags.
declare -A scripted=(
  [printpdf_render_bench]=printdesk/jni/bench/run_render_bench.sh
)
while IFS= read -r program; do
  [ -n "$program" ] || continue
  name=$(basename "$program")
  if [ -n "${BENCH_FILTER:-}" ] && ! [[ $name =~ $BENCH_FILTER ]]; then continue; fi
  echo "bench: $name" >&2
  command=("$program")
  [ -z "${scripted[$name]:-}" ] || command=("${scripted[$name]}" "$root/build")
  if ! KORVANE_BENCH_TABLE=$table "${command[@]}" --benchmark_color=false \
      --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
      >"$logs/$name.log" 2>&1; then
    failed+=("$name (see its output: ${command[*]})")
  fi
done < build/benchmarks.txt

# The JNI path is measured inside a JVM, against an empty native call.
jni_bench=frameworks/native/services/hapticflow/bench/run_jni_bench.sh
if [ -d build/frameworks/native/services/hapticflow/tests/classes ] &&
   { [ -z "${BENCH_FILTER:-}" ] || [[ HapticFlowBench =~ $BENCH_FILTER ]]; }; then
  echo "bench: HapticFlowBench" >&2
  if ! KORVANE_BENCH_TABLE=$table "$jni_bench" "$root/build" >"$logs/HapticFlowBench.log" 2>&1; then
    failed+=("HapticFlowBench (run $jni_bench)")
  fi
fi

printf '\n%-22s %-52s %-34s %8s  %s\n' program "hot path" yardstick ratio goal
awk -F'\t' '{
  verdict = ""
  if ($5 ~ /^<=/) { g = substr($5, 4) + 0; if ($4 + 0 > g) verdict = "  NOT MET" }
  if ($5 ~ /^>=/) { g = substr($5, 4) + 0; if ($4 + 0 < g) verdict = "  NOT MET" }
  printf "%-22s %-52s %-34s %7.2fx  %s%s\n", $1, $2, $3, $4, $5, verdict
}' "$table"
if [ ${#failed[@]} -gt 0 ]; then
  printf '\nfailed: %s\n' "${failed[@]}"
  exit 1
fi
