#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from this build,
# unpacked into a temporary root with dpkg-deb, and CATALOG run from there on
# the sample image, listing it as the build's own CATALOG does.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
if ! command -v dpkg-deb >/dev/null; then
  echo "skipped: dpkg-deb is not installed"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log") || { cat "$tmp/cpack.log"; exit 1; }
deb=$(echo "$tmp"/out/*.deb)
dpkg-deb -x "$deb" "$tmp/root"
[ "$(dpkg-deb -f "$deb" Package)" = adam-eos-tools ]
for f in usr/bin/CATALOG usr/bin/WPCONV usr/share/man/man1/CATALOG.1 usr/share/man/man7/eos.7 \
         usr/share/doc/adam-eos-tools/README.md usr/share/doc/adam-eos-tools/LICENSE; do
  [ -f "$tmp/root/$f" ] || { echo "the package lacks $f"; exit 1; }
done
EOS_DRIVE="$source/sample/sample.dsk" "$tmp/root/usr/bin/CATALOG" -l >"$tmp/packaged"
EOS_DRIVE="$source/sample/sample.dsk" "$build/bin/CATALOG" -l >"$tmp/built"
cmp "$tmp/packaged" "$tmp/built"
echo "$(basename "$deb"): installs and lists the sample image"
