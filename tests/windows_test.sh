#!/usr/bin/env bash
# The Windows programs under Wine against the Linux build, as users run them:
# each case runs once with each build, in a folder of its own made the same
# way, and the two must give the same standard output, standard error and
# exit status, and leave the same files (images and host files), byte for
# byte.
#
# Usage: windows_test.sh LINUX_BIN WINDOWS_BIN WORK_DIR SOURCE_DIR
# Skips, saying why, where Wine is missing. One Wine prefix in WORK_DIR,
# made once and kept, and one Wine server for the whole run: starting Wine
# costs more than most runs.
set -uo pipefail
linux=$(realpath "$1") windows=$(realpath "$2") work=$3 src=$(realpath "$4")

if ! command -v wine >/dev/null; then
  echo "windows_test: skipped: Wine is not installed (scripts/deps.sh installs wine64)"
  exit 0
fi
mkdir -p "$work"
work=$(realpath "$work")
export WINEDEBUG=-all WINEPREFIX=$work/wineprefix
unset EOS_DRIVE EOS_MEDIUM

# Root writes files whatever their permission bits; without these
# capabilities a read-only image is read-only to it too, on both sides.
# The whole run goes without them, so that no Wine process (the server,
# which opens the files, nor one that wineboot or a program starts) can
# have them, whoever starts it.
if [ "$(id -u)" -eq 0 ] && [ -z "${EOS_WINE_BOUND:-}" ] && command -v setpriv >/dev/null; then
  EOS_WINE_BOUND=1 exec setpriv --bounding-set -dac_override,-dac_read_search bash "$0" "$@"
fi

started=$(date +%s)
# A server an earlier run left, maybe with those capabilities, goes first.
wineserver -k 2>/dev/null
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
fi
wineserver -p
trap 'wineserver -k 2>/dev/null' EXIT

cases=$work/cases
rm -rf "$cases"
failures=0
count=0

# A path of a case's folder as each side writes it: Wine shows the host's
# root as drive Z:, with backslashes.
side_path() { # side path
  if [ "$1" = linux ]; then printf '%s' "$2"; else printf 'Z:%s' "${2//\//\\}"; fi
}

# Each side's form of an argument or setting: {DIR} is the case's folder as
# an absolute path with its separator at the end, {/} a separator.
side_arg() { # side dir text
  local text=$3 sep=/
  [ "$1" = windows ] && sep='\'
  text=${text//\{DIR\}/$(side_path "$1" "$2/")}
  printf '%s' "${text//\{\/\}/$sep}"
}

# The program as each side runs it.
side_program() { # side program
  if [ "$1" = linux ]; then printf '%s' "$linux/$2"; else printf '%s' "$windows/$2.exe"; fi
}

report() { # name what
  echo "FAIL $1: $2"
  failures=$((failures + 1))
}

# What the two sides left must be the same: output, errors, status, files.
compare() { # name
  local base=$cases/$1
  local what
  for what in out err status; do
    if ! cmp -s "$base/linux/$what" "$base/windows/$what"; then
      report "$1" "$what differs"
      diff <(od -c "$base/linux/$what") <(od -c "$base/windows/$what") | head -20
    fi
  done
  if ! diff -r "$base/linux/files" "$base/windows/files" >/dev/null; then
    report "$1" "the files left differ"
    diff -r "$base/linux/files" "$base/windows/files" | head -5
  fi
  count=$((count + 1))
}

# check NAME SETUP [VAR=VALUE ...] -- PROGRAM [ARG ...]: SETUP is shell
# code run in the case's empty folder ($src the source tree, $linux the
# Linux programs, $side linux or windows), and $after, when set, after the
# run; settings and arguments take {DIR} and {/}.
check() {
  local name=$1 setup=$2
  shift 2
  local settings=()
  while [ "$1" != -- ]; do
    settings+=("$1")
    shift
  done
  shift
  local program=$1
  shift
  local side
  for side in linux windows; do
    local dir=$cases/$name/$side
    mkdir -p "$dir/files"
    (cd "$dir/files" && eval "$setup") || report "$name" "setup failed"
    local args=() envs=() a
    for a in "$@"; do args+=("$(side_arg "$side" "$dir/files" "$a")"); done
    for a in "${settings[@]}"; do envs+=("$(side_arg "$side" "$dir/files" "$a")"); done
    local run=("$(side_program "$side" "$program")")
    [ "$side" = windows ] && run=(wine "${run[@]}")
    (cd "$dir/files" && env "${envs[@]}" "${run[@]}" "${args[@]}" >"$dir/out" 2>"$dir/err" </dev/null
     echo $? >"$dir/status"; eval "${after:-:}")
  done
  compare "$name"
}

disk='cp "$src/sample/sample.dsk" d.dsk'
pack='cp "$src/sample/sample.ddp" p.ddp'
texts='printf "one\r\ntwo\rthree\n" > NOTES.TXT; printf "alpha\n" > A.TXT; printf "beta\n" > B.TXT; printf "x" > C.DOC'
letter="$disk; EOS_DRIVE=d.dsk \"\$linux/FETCH\" LETTERH LETTER.DOC >/dev/null"

# Every program's usage, help and banner, without a drive.
for program in STOW FETCH CATALOG ERASE NEWVOL PEEK RAWPUT RAWGET CRPLUS CRONLY WPCONV CHKVOL UNERASE; do
  check "usage-$program" : -- "$program"
  check "help-$program" : -- "$program" --help
  check "version-$program" : -- "$program" --version
done

# The volume's programs on the sample disk and data pack.
for image in d.dsk p.ddp; do
  setup=$disk
  [ "$image" = p.ddp ] && setup=$pack
  check "catalog-$image" "$setup" EOS_DRIVE=$image -- CATALOG
  check "catalog-long-deleted-$image" "$setup; EOS_DRIVE=$image \"\$linux/ERASE\" LETTERH >/dev/null" \
    EOS_DRIVE=$image -- CATALOG -d -l
  check "fetch-all-$image" "$setup" EOS_DRIVE=$image -- FETCH '*'
  check "peek-$image" "$setup" EOS_DRIVE=$image -- PEEK 1
  check "rawget-$image" "$setup" EOS_DRIVE=$image -- RAWGET 0 12 blocks.bin
  check "chkvol-$image" "$setup" EOS_DRIVE=$image -- CHKVOL
  check "erase-$image" "$setup" EOS_DRIVE=$image -- ERASE LETTERH
  check "unerase-$image" "$setup; EOS_DRIVE=$image \"\$linux/ERASE\" LETTERH >/dev/null" \
    EOS_DRIVE=$image -- UNERASE LETTERH
  check "stow-$image" "$setup; $texts" EOS_DRIVE=$image -- STOW NOTES.TXT MYNOTES -T:A
done
check newvol-new-disk : EOS_DRIVE=new.dsk -- NEWVOL FRESH 160 2
check newvol-new-pack : EOS_DRIVE=new.ddp -- NEWVOL TAPE 256 1
check newvol-bad-size "$disk" EOS_DRIVE=d.dsk -- NEWVOL FRESH 1O0 1
check rawput "$disk; head -c 3000 /dev/zero | tr '\\0' 'z' > raw.bin" EOS_DRIVE=d.dsk -- RAWPUT raw.bin 20
check peek-past-volume "$disk" EOS_DRIVE=d.dsk -- PEEK 400
check fetch-missing "$disk" EOS_DRIVE=d.dsk -- FETCH NOSUCH
check fetch-into-folder "$disk; mkdir out" EOS_DRIVE=d.dsk -- FETCH README.TXTA out
check fetch-onto-image "$disk" EOS_DRIVE=d.dsk -- FETCH README.TXTA d.dsk
check drive-missing : EOS_DRIVE=none.dsk -- CATALOG
check drive-quoted : 'EOS_DRIVE="none.dsk"' -- CATALOG
check fetch-into-missing-folder "$disk" EOS_DRIVE=d.dsk -- FETCH README.TXTA none/
check drive-unset : -- FETCH '*'
check medium-wrong "$disk" EOS_DRIVE=d.dsk EOS_MEDIUM=tape -- CATALOG

# STOW: the pattern as cmd and PowerShell pass it unquoted reaches STOW
# itself; paths with backslashes and a drive letter; names beyond ASCII.
check stow-pattern "$disk; $texts" EOS_DRIVE=d.dsk -- STOW '*.TXT'
check stow-pattern-question "$disk; $texts" EOS_DRIVE=d.dsk -- STOW '?.TXT' -T:H
check stow-pattern-none "$disk; $texts" EOS_DRIVE=d.dsk -- STOW '*.XYZ'
check stow-pattern-with-name "$disk; $texts" EOS_DRIVE=d.dsk -- STOW '*.TXT' ONE
check stow-folder-pattern "$disk; mkdir sub; (cd sub && $texts)" EOS_DRIVE=d.dsk -- STOW 'sub{/}*.TXT'
check stow-absolute-path "$disk; mkdir sub; (cd sub && $texts)" 'EOS_DRIVE={DIR}d.dsk' -- STOW '{DIR}sub{/}NOTES.TXT'
check stow-non-ascii "$disk; printf 'été\n' > 'Été.TXT'" EOS_DRIVE=d.dsk -- STOW 'Été.TXT'
check stow-non-ascii-folder "mkdir 'dossier-é'; (cd 'dossier-é' && $disk && $texts)" \
  'EOS_DRIVE=dossier-é{/}d.dsk' -- STOW 'dossier-é{/}*.TXT'
check fetch-non-ascii-name "$disk; printf 'x\n' > 'Ça.TXT'; EOS_DRIVE=d.dsk \"\$linux/STOW\" 'Ça.TXT' >/dev/null" \
  EOS_DRIVE=d.dsk -- FETCH '*'
check stow-missing "$disk" EOS_DRIVE=d.dsk -- STOW NOSUCH.TXT
# A file Windows hides (hidden or system, as desktop.ini) is no match there,
# as a name beginning with "." is none on Linux.
after='rm -f HIDDEN.TXT'
check stow-pattern-hidden "$disk; $texts; [ \$side = linux ] || { printf h > HIDDEN.TXT; wine attrib +h HIDDEN.TXT; }" \
  EOS_DRIVE=d.dsk -- STOW '*.TXT'
unset after

# A read-only image: the readers read it, the writers say it is protected.
readonly_disk="$disk; chmod 444 d.dsk; $texts"
check readonly-catalog "$readonly_disk" EOS_DRIVE=d.dsk -- CATALOG
check readonly-stow "$readonly_disk" EOS_DRIVE=d.dsk -- STOW NOTES.TXT
check readonly-erase "$readonly_disk" EOS_DRIVE=d.dsk -- ERASE README.TXTA

# The converters rewrite their file in place.
check crplus "$texts" -- CRPLUS NOTES.TXT
check cronly "$texts" -- CRONLY NOTES.TXT
check wpconv "$letter" -- WPCONV LETTER.DOC
check wpconv-in-folder "mkdir sub; (cd sub && $texts)" -- WPCONV 'sub{/}NOTES.TXT'
check crplus-missing : -- CRPLUS NOSUCH.TXT
check crplus-readonly "$texts; chmod 444 NOTES.TXT" -- CRPLUS NOTES.TXT

# Two runs at once on one image: RAWPUT holds the image while it reads its
# file from a pipe; PEEK, started meanwhile, waits for it, says so, and then
# shows the block RAWPUT wrote.
for side in linux windows; do
  dir=$cases/concurrent/$side
  mkdir -p "$dir/files"
  (
    cd "$dir/files" && eval "$disk" && mkfifo feed
    prefix=()
    [ "$side" = windows ] && prefix=(wine)
    (EOS_DRIVE=d.dsk "${prefix[@]}" "$(side_program $side RAWPUT)" feed 30 >../rawput.out 2>../rawput.err
     echo $? >../rawput.status) &
    exec 3>feed
    head -c 1024 /dev/zero | tr '\0' 'a' >&3
    sleep 1
    (exec 3>&-; EOS_DRIVE=d.dsk "${prefix[@]}" "$(side_program $side PEEK)" 30 >../out 2>../err
     echo $? >../status) &
    sleep 2
    head -c 1024 /dev/zero | tr '\0' 'b' >&3
    exec 3>&-
    wait
    rm feed
    cat ../rawput.out ../rawput.err ../rawput.status >>../out
  )
done
compare concurrent

# A reader that went away: the run ends quietly with status 1.
for side in linux windows; do
  dir=$cases/closed-pipe/$side
  mkdir -p "$dir/files"
  (
    cd "$dir/files" && eval "$disk"
    prefix=()
    [ "$side" = windows ] && prefix=(wine)
    (sleep 0.5; EOS_DRIVE=d.dsk "${prefix[@]}" "$(side_program $side CATALOG)" -l 2>../err; echo $? >../status) | true
    sleep 0.5
    : >../out
  )
done
compare closed-pipe

# The zip holds a manual page for each program it holds, and only those.
count=$((count + 1))
for page in "$windows"/man/*.1.txt; do
  name=$(basename "$page" .1.txt)
  [ -f "$windows/$name.exe" ] || report man-pages "man/$name.1.txt without $name.exe"
done
for exe in "$windows"/*.exe; do
  name=$(basename "$exe" .exe)
  [ -f "$windows/man/$name.1.txt" ] || report man-pages "$name.exe without man/$name.1.txt"
done

echo "windows_test: $count cases, $failures failed, in $(($(date +%s) - started)) s"
[ "$failures" -eq 0 ]
