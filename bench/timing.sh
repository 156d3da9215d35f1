# What the benchmarks share; sourced by them. The caller sets work (its
# temporary folder) and preload (a library for LD_PRELOAD, or empty).
# The eval'd commands are given in single quotes.
# shellcheck shell=bash
# The caller's variables, and its set -e for a cd that fails:
# shellcheck disable=SC2154,SC2164,SC2034

# run DIR SETUP COMMAND: runs the eval'd SETUP in the work folder, then
# COMMAND in DIR (no process but the command itself), and sets elapsed to
# its time in microseconds. A failing command ends the benchmark.
run() {
  local start end status=0
  cd "$work"
  eval "$2"
  cd "$1"
  start=${EPOCHREALTIME/[.,]/}
  LD_PRELOAD=$preload eval "$3" > "$work/output" 2>&1 || status=$?
  end=${EPOCHREALTIME/[.,]/}
  cd "$work"
  if [ "$status" -ne 0 ]; then
    echo "failed ($status): $3" >&2
    cat output >&2
    exit 1
  fi
  elapsed=$((end - start))
}
