#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each one.
#   scripts/fuzz.sh            a short run of every target (as CI does)
#   scripts/fuzz.sh 600        ten minutes each
#   scripts/fuzz.sh 600 catalog   one target
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-0}
only=${2:-}
build="$top/build-fuzz"
CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEOS_FUZZ=ON -DEOS_TESTS=OFF -DEOS_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
for exe in "$build"/bin/fuzz_*; do
  name=${exe##*/fuzz_}
  [ -z "$only" ] || [ "$only" = "$name" ] || continue
  seeds="$top/fuzz/corpus/$name"
  work="$build/corpus/$name"
  mkdir -p "$work"
  if [ "$seconds" -gt 0 ]; then
    limit=(-max_total_time="$seconds")
  else
    limit=(-runs=2000)
  fi
  echo "fuzz_$name: ${limit[*]}"
  log="$build/fuzz_$name.log"
  if ! "$exe" "${limit[@]}" -max_len=16384 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/crash-$name-" "$work" "$seeds" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$name failed; reproducer: $build/crash-$name-*"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
done
