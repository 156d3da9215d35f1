#!/usr/bin/env bash
# The Debian package and make install as a user meets them, from this build:
#   package_test.sh BUILD_DIR SOURCE_DIR unpack
#     the package built with CPack, unpacked into a temporary root with
#     dpkg-deb, and CATALOG run from there on the sample image (and on it as
#     an ImageDisk image, where the build reads those), listing it as the
#     build's own CATALOG does; its description and changelog up to date
#   package_test.sh BUILD_DIR SOURCE_DIR lintian
#     lintian's default profile finds no error and no warning in it
#   package_test.sh BUILD_DIR SOURCE_DIR uninstall
#     after CPack, make install into a PREFIX and into a DESTDIR, then make
#     uninstall: exactly the installed files go, a file changed since stays,
#     nothing else is touched, and a second uninstall, with no record, fails
# Exit 77 (skipped) where a program a case needs is missing.
set -euo pipefail
build=$1
source=$2
case=$3
need() {
  command -v "$1" >/dev/null || { echo "skipped: $1 is not installed"; exit 77; }
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The package, as make deb builds it, in $tmp/out.
package() {
  (cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log") || { cat "$tmp/cpack.log"; exit 1; }
  deb=$(echo "$tmp"/out/*.deb)
}

# Every path under $1 with its type, mode and, for a file, its contents' sum.
snapshot() {
  (cd "$1" && find . -printf '%y %m %p\n' -type f -exec md5sum {} + | sort)
}

case $case in
unpack)
  need dpkg-deb
  package
  dpkg-deb -x "$deb" "$tmp/root"
  [ "$(dpkg-deb -f "$deb" Package)" = adam-eos-tools ]
  doc=usr/share/doc/adam-eos-tools
  for f in usr/bin/CATALOG usr/bin/WPCONV usr/share/man/man1/CATALOG.1.gz usr/share/man/man7/eos.7.gz \
           $doc/README.md $doc/LICENSE $doc/copyright $doc/changelog.Debian.gz; do
    [ -f "$tmp/root/$f" ] || { echo "the package lacks $f"; exit 1; }
  done
  EOS_DRIVE="$source/sample/sample.dsk" "$tmp/root/usr/bin/CATALOG" -l >"$tmp/packaged"
  EOS_DRIVE="$source/sample/sample.dsk" "$build/bin/CATALOG" -l >"$tmp/built"
  cmp "$tmp/packaged" "$tmp/built"
  # Where the build has libdsk, the package reads an archival image through
  # its helper, as the build does.
  if [ -x "$build/bin/eos-libdsk" ] && command -v dsktrans >/dev/null; then
    [ -x "$tmp/root/usr/libexec/adam-eos-tools/eos-libdsk" ] || { echo "the package lacks eos-libdsk"; exit 1; }
    dsktrans -itype rawoo -format ibm160 "$source/sample/sample.dsk" "$tmp/sample.imd" -otype imd >/dev/null
    EOS_DRIVE="$tmp/sample.imd" "$tmp/root/usr/bin/CATALOG" -l >"$tmp/packaged"
    cmp "$tmp/packaged" "$tmp/built"
  fi
  # The description counts and names every program the package holds.
  description=$(dpkg-deb -f "$deb" Description)
  programs=("$tmp"/root/usr/bin/*)
  count=([11]=Eleven [12]=Twelve [13]=Thirteen [14]=Fourteen [15]=Fifteen [16]=Sixteen)
  grep -q "^ ${count[${#programs[@]}]:-?} small programs" <<<"$description" ||
    { echo "the description does not count ${#programs[@]} programs: $description"; exit 1; }
  for program in "${programs[@]}"; do
    grep -qw "${program##*/}" <<<"$description" || { echo "the description leaves out ${program##*/}"; exit 1; }
  done
  # A new version needs its entry in the changelog.
  version=$(dpkg-deb -f "$deb" Version)
  top=$(gzip -dc "$tmp/root/$doc/changelog.Debian.gz" | head -n 1)
  [[ $top == "adam-eos-tools ($version) "* ]] || { echo "the changelog begins with $top, not version $version"; exit 1; }
  echo "$(basename "$deb"): installs and lists the sample image"
  ;;
lintian)
  need dpkg-deb
  need lintian
  package
  lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 || { cat "$tmp/lintian.log"; exit 1; }
  echo "$(basename "$deb"): lintian finds no error and no warning"
  ;;
uninstall)
  need dpkg-deb
  need make
  package
  # The Makefile's own install and uninstall, from this build and without
  # make all (-o all), which would configure it afresh with make's options;
  # the record is the test's own, so that the build's, if someone installed
  # from it, is left alone.
  mk=(make --no-print-directory -C "$source" -o all BUILD="$build" INSTALL_RECORD="$tmp/record")
  theirs=$(md5sum "$build/install_record.txt" 2>/dev/null || true)
  home=$tmp/home
  mkdir -p "$home/prefix/share" "$home/elsewhere"
  echo "not the tools'" >"$home/prefix/share/notes"
  echo "not the tools'" >"$home/elsewhere/notes"
  snapshot "$home" >"$tmp/before"
  "${mk[@]}" install PREFIX="$home/prefix" >"$tmp/install.log"
  "${mk[@]}" install DESTDIR="$home/stage" PREFIX=/usr >>"$tmp/install.log"
  [ -x "$home/prefix/bin/CATALOG" ] && [ -x "$home/stage/usr/bin/CATALOG" ] ||
    { cat "$tmp/install.log"; echo "make install did not install CATALOG"; exit 1; }
  changed=$home/stage/usr/share/doc/adam-eos-tools/README.md
  echo "a note of the user's" >>"$changed"
  "${mk[@]}" uninstall >"$tmp/uninstall.log" 2>&1 || { cat "$tmp/uninstall.log"; exit 1; }
  # Only the changed file and the directories that hold it stay.
  [ "$(cd "$home" && find stage)" = "$(printf '%s\n' stage stage/usr stage/usr/share stage/usr/share/doc \
      stage/usr/share/doc/adam-eos-tools stage/usr/share/doc/adam-eos-tools/README.md)" ] ||
    { find "$home/stage"; echo "make uninstall left more than $changed"; exit 1; }
  rm -r "$home/stage"
  snapshot "$home" | diff "$tmp/before" - || { echo "make uninstall did not leave the folder as it was"; exit 1; }
  if grep '^-- Removing: ' "$tmp/uninstall.log" | grep -vF -e "-- Removing: $home/prefix/" -e "-- Removing: $home/stage"; then
    echo "make uninstall removed the paths above, outside what it installed"
    exit 1
  fi
  grep -qxF "Keeping: $changed (changed since make install)" "$tmp/uninstall.log" ||
    { cat "$tmp/uninstall.log"; echo "make uninstall did not say it kept $changed"; exit 1; }
  [ "$(md5sum "$build/install_record.txt" 2>/dev/null || true)" = "$theirs" ] ||
    { echo "the test changed $build/install_record.txt"; exit 1; }
  if "${mk[@]}" uninstall >"$tmp/again.log" 2>&1; then
    echo "a second make uninstall, with no record, succeeded"
    exit 1
  fi
  grep -q "no record of a make install" "$tmp/again.log" || { cat "$tmp/again.log"; exit 1; }
  echo "make uninstall removes what make install put in place, and only that"
  ;;
*)
  echo "package_test.sh: no case $case"
  exit 2
  ;;
esac
