#!/usr/bin/env bash
# Times the disk programs against cpmtools doing the same work on a CP/M
# image of the same geometry (40 tracks of eight 512-byte sectors, one side:
# cpmtools' ibmpc-514ss): a blank volume, 60 files copied in, the listings,
# every file and one file copied out, one file erased. Each time is the best
# of RUNS runs (default 5), shown as a ratio ours / cpmtools, with the fsync
# calls each operation makes. Two rounds: as shipped, and with flushes free
# (fsync and fdatasync turned into no-ops by a preloaded library, for both
# sides alike), which shows the programs' own cost.
#   bench/disktools.sh [bin-dir]       bin-dir defaults to build/bin
# The images and files go to a temporary folder under BENCH_DIR (default
# /var/tmp, a real disk, so that the flushes cost what they cost a user) and
# are removed at the end. cpmtools is installed when missing.
set -euo pipefail
# run DIR SETUP COMMAND times COMMAND with $preload in $work.
# shellcheck source=bench/timing.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/timing.sh"
bin=$(cd "${1:-build/bin}" && pwd)
runs=${RUNS:-5}
base=${BENCH_DIR:-/var/tmp}
fmt=ibmpc-514ss
need=()
command -v cpmcp >/dev/null || need+=(cpmtools)
command -v cc >/dev/null || need+=(gcc)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi
work=$(mktemp -d "$base/diskbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export EOS_DRIVE=$work/eos.dsk
cd "$work"

# Counts fsync and fdatasync calls, one byte each, in the file that
# BENCH_FSYNC_COUNT names; with BENCH_FSYNC_FREE set they do nothing else.
cat > sync.c <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static int flush(const char* name, int fd) {
  const char* count = getenv("BENCH_FSYNC_COUNT");
  if (count != NULL) {
    int out = open(count, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      (void)!write(out, "f", 1);
      close(out);
    }
  }
  if (getenv("BENCH_FSYNC_FREE") != NULL)
    return 0;
  return ((int (*)(int))dlsym(RTLD_NEXT, name))(fd);
}

int fsync(int fd) { return flush("fsync", fd); }
int fdatasync(int fd) { return flush("fdatasync", fd); }
EOF
cc -O2 -shared -fPIC -o sync.so sync.c -ldl

# 60 text files of 100 to 2000 bytes, one or two blocks each on either volume.
mkdir files
for i in $(seq -w 1 60); do
  awk -v n=$((100 + 10#$i * 331 % 1901)) -v f="$i" 'BEGIN {
    while (length(t) < n) t = t "File " f ", line " length(t) " of the benchmark text.\r\n"
    printf "%s", substr(t, 1, n) }' > "files/FILE$i.TXT"
done

preload=""

# fsyncs DIR SETUP COMMAND: how many flushes the command makes.
fsyncs() {
  : > "$work/count"
  local kept=$preload
  preload=$work/sync.so
  BENCH_FSYNC_COUNT=$work/count run "$@"
  preload=$kept
  count=$(stat -c %s "$work/count")
}

# measure NAME DIR SETUP OURS DIR SETUP THEIRS: the best of $runs runs of
# each side, taken in turn.
declare -a names
declare -A ours theirs ourSyncs theirSyncs
measure() {
  local name=$1 bestOurs="" bestTheirs=""
  names+=("$name")
  for _ in $(seq "$runs"); do
    run "$2" "$3" "$4"
    if [ -z "$bestOurs" ] || [ "$elapsed" -lt "$bestOurs" ]; then bestOurs=$elapsed; fi
    run "$5" "$6" "$7"
    if [ -z "$bestTheirs" ] || [ "$elapsed" -lt "$bestTheirs" ]; then bestTheirs=$elapsed; fi
  done
  ours[$name]=$bestOurs
  theirs[$name]=$bestTheirs
  fsyncs "$2" "$3" "$4"
  ourSyncs[$name]=$count
  fsyncs "$5" "$6" "$7"
  theirSyncs[$name]=$count
}

# Each side's result must be what the other's is, or the times mean nothing.
check() {
  local listed
  listed=$("$bin/CATALOG" | grep -c ' FILE..\.TX')
  [ "$listed" -eq 60 ] || { echo "CATALOG lists $listed files, not 60" >&2; exit 1; }
  listed=$(cpmls -f "$fmt" cpm.img | grep -ci '^file..\.txt')
  [ "$listed" -eq 60 ] || { echo "cpmls lists $listed files, not 60" >&2; exit 1; }
  for f in files/*; do
    name=${f#files/}
    cmp -s "$f" "out-eos/$name" || { echo "FETCH: $name differs" >&2; exit 1; }
    cmp -s "$f" "out-cpm/${name,,}" || { echo "cpmcp: $name differs" >&2; exit 1; }
  done
}

# The commands stay in single quotes: run evaluates them.
# shellcheck disable=SC2016
round() {
  names=()
  measure "blank volume" . 'rm -f eos.dsk' '"$bin/NEWVOL" BENCH 160 2' \
    . 'rm -f cpm.img' 'mkfs.cpm -f "$fmt" cpm.img'
  cp eos.dsk blank.dsk
  cp cpm.img blank.img
  measure "copy 60 files in" . 'cp blank.dsk eos.dsk' '"$bin/STOW" "files/*"' \
    . 'cp blank.img cpm.img' 'cpmcp -f "$fmt" cpm.img files/* 0:'
  measure "short listing" . '' '"$bin/CATALOG"' . '' 'cpmls -f "$fmt" cpm.img'
  measure "long listing" . '' '"$bin/CATALOG" -l' . '' 'cpmls -f "$fmt" -l cpm.img'
  measure "copy all out" out-eos 'rm -rf out-eos && mkdir out-eos' '"$bin/FETCH" "*"' \
    out-cpm 'rm -rf out-cpm && mkdir out-cpm' 'cpmcp -f "$fmt" ../cpm.img "0:*" .'
  check
  measure "copy one file out" out-eos 'rm -rf out-eos && mkdir out-eos' '"$bin/FETCH" FILE30.TXT' \
    out-cpm 'rm -rf out-cpm && mkdir out-cpm' 'cpmcp -f "$fmt" ../cpm.img 0:FILE30.TXT .'
  cp eos.dsk full.dsk
  cp cpm.img full.img
  measure "erase one file" . 'cp full.dsk eos.dsk' '"$bin/ERASE" FILE30.TXT' \
    . 'cp full.img cpm.img' 'cpmrm -f "$fmt" cpm.img 0:FILE30.TXT'

  printf '%-18s %9s %12s %7s %11s %15s\n' operation "ours ms" "cpmtools ms" ratio "fsync ours" "fsync cpmtools"
  for name in "${names[@]}"; do
    awk -v name="$name" -v o="${ours[$name]}" -v t="${theirs[$name]}" -v so="${ourSyncs[$name]}" \
      -v st="${theirSyncs[$name]}" 'BEGIN { printf "%-18s %9.2f %12.2f %6.2fx %11d %15d\n", name, o / 1000, t / 1000, o / t, so, st }'
  done
}

fs=$(df -T "$work" | awk 'NR == 2 { print $2 }')
echo "EOS tools in $bin against cpmtools ($fmt), best of $runs runs, $fs at $base"
echo
echo "As shipped:"
round
echo
echo "Flushes free (fsync a no-op on both sides):"
preload=$work/sync.so
export BENCH_FSYNC_FREE=1
round
