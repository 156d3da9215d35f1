#!/usr/bin/env bash
# The main job on the sample images: list each volume, copy files off them, show them.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
export EOS_DRIVE="$top/sample/sample.dsk"
out="$top/build/demo"
mkdir -p "$out"
cd "$out"
echo "\$ EOS_DRIVE=sample/sample.dsk CATALOG -l"
"$bin/CATALOG" -l
echo
echo "\$ FETCH README"
"$bin/FETCH" README
echo
echo "\$ cat README.TXT     (in $out)"
cat README.TXT
echo
echo "\$ FETCH LETTER && WPCONV LETTERH && tr -d '\\r' < LETTERH"
"$bin/FETCH" LETTER
"$bin/WPCONV" LETTERH
tr -d '\r' < LETTERH
echo
echo "\$ EOS_DRIVE=sample/sample.ddp CATALOG      (a data pack)"
export EOS_DRIVE="$top/sample/sample.ddp"
"$bin/CATALOG"
echo
echo "\$ FETCH DIARY && tr '\\r' '\\n' < DIARY.TXT | sed -n 1,3p"
"$bin/FETCH" DIARY
tr '\r' '\n' < DIARY.TXT | sed -n 1,3p
