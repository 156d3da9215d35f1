#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian).
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v clang++ >/dev/null || need+=(clang)
command -v ninja >/dev/null || need+=(ninja-build)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# the manual pages' linter, for the tests
command -v mandoc >/dev/null || need+=(mandoc)
# Debian's package checker, for the test of make deb's package
command -v lintian >/dev/null || need+=(lintian)
# eosfs: libfuse3 to build it, found by pkg-config, and fusermount3 to mount
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -f /usr/include/fuse3/fuse.h ] || need+=(libfuse3-dev)
command -v fusermount3 >/dev/null || need+=(fuse3)
# libdsk: archival disk images and floppy drives; dsktrans makes and reads
# such images for the tests
[ -f /usr/include/libdsk.h ] || need+=(libdsk4-dev)
command -v dsktrans >/dev/null || need+=(libdsk-utils)
# the programs the eosfs tests run on a mount, as a user would
for program in rsync nano tmux vim zip unzip python3; do
  command -v "$program" >/dev/null || need+=("$program")
done
# the Windows build and its test: MinGW-w64 to cross-build, Wine to run
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || need+=(wine64 wine)
# libFuzzer's runtime, for the fuzz targets
compgen -G '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null || need+=(libclang-rt-14-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi
