#!/usr/bin/env bash
# The main job on the sample image: list the volume, copy a file off it, show it.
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
