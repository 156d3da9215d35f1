#!/usr/bin/env bash
# Times eosfs against the floor that FUSE itself sets and against the disk
# programs doing the same work on the image. The floor is floorfs (built
# beside eosfs from bench/floorfs.cpp): a flat folder held in memory that
# does no work of its own, behind the kernel settings and operations eosfs
# has. Side by side:
#   ls -l of a volume of 10, 50 and 100 files: eosfs, floorfs holding the
#     same files, CATALOG -l; with each side's cost per file;
#   cp -r of 60 files (100 to 2000 bytes) into an empty volume: eosfs on a
#     fresh blank image (NEWVOL BENCH 160 2), an empty floorfs, STOW 'files/*';
#   reading every file of a volume of those 60: cat of them all on eosfs and
#     on floorfs, FETCH '*' into an empty folder.
# Targets: ls -l of 100 files at most 1.5x floorfs's time, its time growing
# no faster than the number of files (each file from 50 to 100 costing at
# most 1.2x each from 10 to 50; floorfs's own figure ranges from 0.6x to
# 1.1x), cp -r at most 1.3x floorfs's time, reading every file at most 2x
# FETCH's. eosfs / CATALOG -l, eosfs / STOW and floorfs / FETCH are shown
# beside them.
#   bench/eosfs.sh [bin-dir]       bin-dir defaults to build/bin
# Each time is the median of RUNS runs (default 21) after one to warm up,
# the sides taken in turn (the three listings in the same rounds). Flushes
# are free on every side: a preloaded library turns fsync and fdatasync into
# no-ops in eosfs and floorfs as in the programs. Every process (the file
# systems, the commands timed, the programs) runs on one CPU, the last this
# script may use or CPU=N: a request through FUSE then costs the work done
# for it rather than the time a sleeping CPU takes to wake, which in a
# virtual machine is most of it and varies from run to run (CPU= runs them
# unpinned). The images, files and mount points go to a temporary folder
# under BENCH_DIR (default /var/tmp), unmounted and removed at the end. The
# exit status is 0 whether the targets are met or not, and 1 when a command
# fails or a side's result is wrong (a listing short of files, a file read
# back different).
set -euo pipefail
# run DIR SETUP COMMAND times COMMAND with $preload in $work.
# shellcheck source=bench/timing.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/timing.sh"
bin=$(cd "${1:-build/bin}" && pwd)
runs=${RUNS:-21}
base=${BENCH_DIR:-/var/tmp}
# The last CPU this script may run on, unless CPU says otherwise.
cpu=${CPU-$(awk '/^Cpus_allowed_list/ { n = split($2, c, /[,-]/); print c[n] }' /proc/self/status)}
for program in eosfs floorfs NEWVOL STOW FETCH CATALOG; do
  [ -x "$bin/$program" ] || { echo "$bin/$program is missing (eosfs and floorfs need libfuse3-dev)" >&2; exit 1; }
done
need=()
command -v fusermount3 >/dev/null || need+=(fuse3)
command -v cc >/dev/null || need+=(gcc)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi
# Pinned, the script's processes all inherit the CPU.
[ -z "$cpu" ] || taskset -pc "$cpu" $$ > /dev/null

work=$(mktemp -d "$base/eosfsbench.XXXXXX")
declare -A pids # mount point -> the file system's process
# Every mount unmounted (lazily if it is busy) and its process waited for,
# then the folder removed, never crossing into a mount left behind.
cleanup() {
  local dir
  for dir in "${!pids[@]}"; do
    fusermount3 -u "$dir" 2>/dev/null || fusermount3 -uz "$dir" 2>/dev/null || true
    kill "${pids[$dir]}" 2>/dev/null || true
    wait "${pids[$dir]}" 2>/dev/null || true
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
cd "$work"

# fsync and fdatasync do nothing.
cat > sync.c <<'EOF'
#include <unistd.h>

int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
EOF
cc -O2 -shared -fPIC -o sync.so sync.c
preload=$work/sync.so

# 60 text files of 100 to 2000 bytes, one or two blocks each, as
# bench/disktools.sh makes them; and folders of 10, 50 and 100 such files.
# text FILE N: N bytes of text.
text() {
  awk -v n="$2" -v f="$1" 'BEGIN {
    while (length(t) < n) t = t "File " f ", line " length(t) " of the benchmark text.\r\n"
    printf "%s", substr(t, 1, n) }' > "$1"
}
mkdir files
for i in $(seq -w 1 60); do
  text "files/FILE$i.TXT" $((100 + 10#$i * 331 % 1901))
done
counts=(10 50 100)
for n in "${counts[@]}"; do
  mkdir -p "list/$n"
  for i in $(seq -f %03g 1 "$n"); do
    text "list/$n/FILE$i.TXT" $((100 + 10#$i * 331 % 1901))
  done
done

# The images, made untimed: a blank volume for the copies in (76 entries),
# and for the listings one volume of each count with room for 154.
export EOS_DRIVE=$work/eos.dsk
"$bin/NEWVOL" BENCH 160 2 > /dev/null
cp eos.dsk blank.dsk
for n in "${counts[@]}"; do
  rm -f eos.dsk
  "$bin/NEWVOL" BENCH 320 4 > /dev/null
  (cd "list/$n" && "$bin/STOW" '*' > /dev/null)
  mv eos.dsk "list$n.dsk"
done

# mountfs DIR PROGRAM ARGS...: PROGRAM ARGS DIR -f in the background, with
# the preload, once DIR is mounted (it lies on another device than its
# parent). A file system that ends or does not mount within ten seconds ends
# the benchmark.
mountfs() {
  local dir=$1 i
  shift
  mkdir -p "$dir"
  LD_PRELOAD=$preload "$@" "$dir" -f > "$dir.log" 2>&1 &
  pids[$dir]=$!
  for ((i = 0; i < 1000; ++i)); do
    mountpoint -q "$dir" && return 0
    kill -0 "${pids[$dir]}" 2>/dev/null || break
    sleep 0.01
  done
  echo "$* did not mount $dir:" >&2
  cat "$dir.log" >&2
  exit 1
}

# unmountfs DIR: unmounts DIR, if it is mounted, and waits for its file
# system to end, which must end well.
unmountfs() {
  local dir=$1 status=0
  [ -n "${pids[$dir]:-}" ] || return 0
  fusermount3 -u "$dir"
  wait "${pids[$dir]}" || status=$?
  unset "pids[$dir]"
  if [ "$status" -ne 0 ]; then
    echo "the file system on $dir ended with status $status:" >&2
    cat "$dir.log" >&2
    exit 1
  fi
}


# measure followed by KEY DIR SETUP COMMAND for each side: one run of
# each side to warm up, then $runs runs of each, the sides taken in turn;
# took[KEY] is the median of the side's runs.
declare -A took
measure() {
  local r side sides=$(($# / 4))
  local -a times
  for ((r = 0; r <= runs; ++r)); do
    for ((side = 0; side < sides; ++side)); do
      run "${@:side*4+2:3}"
      [ "$r" -eq 0 ] || times[side]+="$elapsed "
    done
  done
  for ((side = 0; side < sides; ++side)); do
    took[${*:side*4+1:1}]=$(median "${times[side]}")
  done
}

# median TIMES: the middle one of the times (the upper middle one of an
# even number).
median() {
  # The times are to be split.
  # shellcheck disable=SC2086
  printf '%s\n' $1 | sort -n | awk '{ t[NR] = $1 } END { print t[int(NR / 2) + 1] }'
}

fail() {
  echo "$*" >&2
  exit 1
}

# listed WHAT COUNT: the output of the last command holds COUNT file lines.
listed() {
  local lines
  lines=$(grep -c ' FILE[0-9]*\.TX' "$work/output" || true)
  [ "$lines" -eq "$2" ] || fail "$1 lists $lines files, not $2"
}

# same DIR WHAT: DIR holds the 60 files, byte for byte.
same() {
  local f
  [ "$(find "$1" -type f | wc -l)" -eq 60 ] || fail "$2: $(find "$1" -type f | wc -l) files, not 60"
  for f in files/*; do
    cmp -s "$f" "$1/${f#files/}" || fail "$2: ${f#files/} differs"
  done
}

# The commands stay in single quotes: run evaluates them.
# shellcheck disable=SC2016
{
  # The three counts in the same rounds, so that the growth from one to
  # the next is not a change of the machine's speed between them.
  listings=()
  for n in "${counts[@]}"; do
    mountfs "em$n" "$bin/eosfs" "list$n.dsk"
    mountfs "fm$n" "$bin/floorfs" --like "list/$n"
    listings+=("fs$n" . '' "ls -l em$n" "floor$n" . '' "ls -l fm$n" \
      "tools$n" . '' "EOS_DRIVE=list$n.dsk \"\$bin/CATALOG\" -l")
  done
  measure "${listings[@]}"
  for n in "${counts[@]}"; do
    run . '' "ls -l em$n"
    listed "ls -l of eosfs" "$n"
    run . '' "ls -l fm$n"
    listed "ls -l of floorfs" "$n"
    run . '' "EOS_DRIVE=list$n.dsk \"\$bin/CATALOG\" -l"
    listed "CATALOG -l" "$n"
    unmountfs "em$n"
    unmountfs "fm$n"
  done

  EOS_DRIVE=$work/eos.dsk
  measure \
    fsCopy . 'unmountfs em; cp blank.dsk fs.dsk; mountfs em "$bin/eosfs" fs.dsk' 'cp -r files/. em/' \
    floorCopy . 'unmountfs fm; mountfs fm "$bin/floorfs"' 'cp -r files/. fm/' \
    toolsCopy . 'cp blank.dsk eos.dsk' '"$bin/STOW" "files/*"'
  same em "cp -r into eosfs"
  same fm "cp -r into floorfs"
  unmountfs em
  unmountfs fm
  # What eosfs stored is a volume the programs read back.
  rm -rf out && mkdir out
  (cd out && EOS_DRIVE=$work/fs.dsk "$bin/FETCH" '*' > /dev/null) || fail "FETCH from the image eosfs wrote failed"
  same out "the image eosfs wrote"
  run . '' '"$bin/CATALOG"'
  listed "CATALOG after STOW" 60

  cp eos.dsk full.dsk
  cp eos.dsk fs.dsk
  mountfs em "$bin/eosfs" fs.dsk
  mountfs fm "$bin/floorfs" --like files
  EOS_DRIVE=$work/full.dsk
  measure fsRead . '' 'cat em/*' floorRead . '' 'cat fm/*' \
    toolsRead out 'rm -rf out && mkdir out' '"$bin/FETCH" "*"'
  same out "FETCH"
  cat files/* > all
  run . '' 'cat em/*'
  cmp -s output all || fail "cat of eosfs's files differs from the files"
  run . '' 'cat fm/*'
  cmp -s output all || fail "cat of floorfs's files differs from the files"
  unmountfs em
  unmountfs fm
}

# The table, the cost per file of the listings, and the ratios.
fs=$(df -T "$work" | awk 'NR == 2 { print $2 }')
where="unpinned"
[ -z "$cpu" ] || where="pinned to CPU $cpu"
echo "eosfs in $bin against floorfs and the programs, median of $runs runs, flushes free, $where, $fs at $base"
echo
row() { # LABEL EOSFS FLOOR TOOLS TOOLNAME
  awk -v l="$1" -v a="$2" -v b="$3" -v c="$4" -v t="$5" \
    'BEGIN { printf "%-22s %9.2f %11.2f %11.2f  %s\n", l, a / 1000, b / 1000, c / 1000, t }'
}
printf '%-22s %9s %11s %11s  %s\n' operation "eosfs ms" "floorfs ms" "program ms" program
for n in "${counts[@]}"; do
  row "ls -l, $n files" "${took[fs$n]}" "${took[floor$n]}" "${took[tools$n]}" "CATALOG -l"
done
row "cp -r, 60 files" "${took[fsCopy]}" "${took[floorCopy]}" "${took[toolsCopy]}" "STOW 'files/*'"
row "read all, 60 files" "${took[fsRead]}" "${took[floorRead]}" "${took[toolsRead]}" "FETCH '*'"
echo
# A listing's cost per file, and what each file more costs from the count
# before: the same at every count when the time grows as the files do.
printf '%-22s %9s %11s %11s\n' "ls -l, per file" "eosfs us" "floorfs us" "CATALOG us"
previous=""
for n in "${counts[@]}"; do
  awk -v n="$n" -v a="${took[fs$n]}" -v b="${took[floor$n]}" -v c="${took[tools$n]}" \
    'BEGIN { printf "%-22s %9.1f %11.1f %11.1f\n", n " files", a / n, b / n, c / n }'
  [ -z "$previous" ] || awk -v p="$previous" -v n="$n" \
    -v a="${took[fs$n]}" -v b="${took[floor$n]}" -v c="${took[tools$n]}" \
    -v pa="${took[fs$previous]}" -v pb="${took[floor$previous]}" -v pc="${took[tools$previous]}" \
    'BEGIN { d = n - p; printf "  %-20s %9.1f %11.1f %11.1f\n", "each more, " p " to " n, (a - pa) / d, (b - pb) / d, (c - pc) / d }'
  previous=$n
done
echo
ratio() { # LABEL OURS THEIRS [TARGET]
  awk -v l="$1" -v a="$2" -v b="$3" -v t="${4:-}" 'BEGIN {
    if (b <= 0) printf "%-48s    n/a\n", l
    else if (t == "") printf "%-48s %6.2fx\n", l, a / b
    else printf "%-48s %6.2fx   target at most %.1fx   %s\n", l, a / b, t, a / b <= t ? "PASS" : "FAIL" }'
}
ratio "ls -l, 100 files: eosfs / floorfs" "${took[fs100]}" "${took[floor100]}" 1.5
ratio "cp -r, 60 files: eosfs / floorfs" "${took[fsCopy]}" "${took[floorCopy]}" 1.3
ratio "read all, 60 files: eosfs / FETCH '*'" "${took[fsRead]}" "${took[toolsRead]}" 2
# growth T10 T50 T100: what each file more costs from 50 to 100 files and
# from 10 to 50, in the same unit. The same for a listing that grows as the
# files do, give or take the noise of two differences.
growth() { echo $((($3 - $2) * 40)) $((($2 - $1) * 50)); }
read -r more less < <(growth "${took[fs10]}" "${took[fs50]}" "${took[fs100]}")
ratio "ls -l, each file more, 50-100 / 10-50" "$more" "$less" 1.2
echo "For information:"
ratio "ls -l, 100 files: eosfs / CATALOG -l" "${took[fs100]}" "${took[tools100]}"
ratio "cp -r, 60 files: eosfs / STOW" "${took[fsCopy]}" "${took[toolsCopy]}"
ratio "read all, 60 files: eosfs / floorfs" "${took[fsRead]}" "${took[floorRead]}"
ratio "read all, 60 files: floorfs / FETCH '*'" "${took[floorRead]}" "${took[toolsRead]}"
read -r more less < <(growth "${took[floor10]}" "${took[floor50]}" "${took[floor100]}")
ratio "ls -l, each file more, 50-100 / 10-50: floorfs" "$more" "$less"
