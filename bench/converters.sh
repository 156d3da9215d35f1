#!/usr/bin/env bash
# Times CRONLY, CRPLUS and WPCONV on a file of mixed text against dd bs=128k,
# the fastest copy that passes every byte through user space as a filter
# must, and shows each one's peak memory. cat (which copies inside the kernel
# where it can), cat followed by a flush, and tr -d '\n' are shown beside it.
#   bench/converters.sh [bin-dir]       bin-dir defaults to build/bin
# SIZE_MIB sets the file's size (default 128). The files go to a temporary
# directory under BENCH_DIR (default: /dev/shm when it exists, so that the
# disk's speed and the flushes do not hide the programs', else TMPDIR or
# /tmp) and are removed at the end. Each time is the best of RUNS runs
# (default 3) on a warm page cache.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
runs=${RUNS:-3}
mib=${SIZE_MIB:-128}
need=()
[ -x /usr/bin/time ] || need+=(time)
command -v bc >/dev/null || need+=(bc)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi
base=${BENCH_DIR:-}
[ -n "$base" ] || { [ -d /dev/shm ] && base=/dev/shm; } || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/convbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
size=$((mib * 1024 * 1024))

# 1 MiB of words in lines of any length, ended by CR, LF or CR LF, some with
# a high byte; repeated to the size. The document is that text behind a
# SmartWriter header with margins 0 and 79.
perl -e '
  srand(1);
  my @w = qw(the quick brown fox jumps over a lazy dog ADAM EOS SmartWriter wraps text anew);
  my @ends = ("\r", "\n", "\r\n");
  my $s = "";
  while (length($s) < (1 << 20)) {
    my $line = join(" ", map { $w[rand @w] } 1 .. 1 + int(rand 24));
    $line .= chr(0x80 + int(rand 128)) if rand() < 0.3;
    $s .= $line . $ends[rand @ends];
  }
  print substr($s, 0, 1 << 20);' > "$work/block"
for _ in $(seq "$mib"); do cat "$work/block"; done > "$work/text"
{ printf '\004\000\001\000\000\000\117'; head -c $((size - 7)) "$work/text"; } > "$work/doc"

# measure NAME SOURCE COMMAND...: best elapsed seconds and peak RSS of the
# command, each run on a fresh copy of SOURCE at $work/in. Freeing a replaced
# file is left out of every time alike: the copies' earlier output is removed
# before they start, and the converters' source keeps a second name until
# they have renamed over it.
measure() {
  local name=$1 source=$2 best="" peak=0
  shift 2
  for _ in $(seq "$runs"); do
    cp "$source" "$work/in"
    ln -f "$work/in" "$work/old"
    rm -f "$work/out"
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$work/rss" "$@" > /dev/null
    end=$(date +%s.%N)
    rm -f "$work/old"
    local t
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    local rss
    rss=$(tail -n 1 "$work/rss")
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  times[$name]=$best
  peaks[$name]=$peak
}

declare -A times peaks
measure dd "$work/text" dd if="$work/in" of="$work/out" bs=128k status=none
measure cat "$work/text" sh -c "cat '$work/in' > '$work/out'"
# The converters flush their result to stable storage around the rename:
# cat followed by a flush shows what that costs on a disk.
measure cat+sync "$work/text" sh -c "cat '$work/in' > '$work/out' && sync '$work/out'"
measure tr "$work/text" sh -c "tr -d '\n' < '$work/in' > '$work/out'"
measure CRONLY "$work/text" "$bin/CRONLY" "$work/in"
measure CRPLUS "$work/text" "$bin/CRPLUS" "$work/in"
measure WPCONV "$work/doc" "$bin/WPCONV" "$work/in"

echo "$mib MiB in $(df -T "$work" | awk 'NR == 2 { print $2 }') at $base, best of $runs runs"
for name in dd cat cat+sync tr CRONLY CRPLUS WPCONV; do
  printf '%-8s %7.3f s  %5.2f x dd  peak %6d KiB\n' "$name" "${times[$name]}" \
    "$(echo "${times[$name]} / ${times[dd]}" | bc -l)" "${peaks[$name]}"
done
