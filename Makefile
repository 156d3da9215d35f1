# make        build the programs (eosfs where libfuse3 is) into build/bin
# make demo   build, then list the sample disk and data pack and copy files off them
# make check  build and run the whole test suite, then again under ASan+UBSan,
#             once more with the portable image lock, then a short run of
#             every fuzz target, then the Windows programs under Wine
# make fuzz FUZZ_SECONDS=600   run every fuzz target for ten minutes
# make install [PREFIX=/usr/local] [DESTDIR=]   the programs, manual pages, README
# make uninstall   remove what make install put in place, under each PREFIX
#                  and DESTDIR since the last uninstall, but files changed since
# make deb    a Debian package in build/
# make windows      the programs cross-built for 64-bit Windows (MinGW-w64)
#                   into build-windows/bin
# make windows-zip  them in a zip with the README, the licence and the manual
#                   pages as text, in build-windows/
# make wine-check   the Windows programs under Wine against the Linux build,
#                   byte for byte; skipped, saying why, without MinGW or Wine
BUILD     ?= build
SANBUILD  ?= build-san
PORTBUILD ?= build-portable
WINBUILD  ?= build-windows
MINGW_CXX := x86_64-w64-mingw32-g++-posix
PREFIX    ?= /usr/local
# make install's record of the files it put in place, which only it writes
# and make uninstall reads and then deletes.
INSTALL_RECORD ?= $(BUILD)/install_record.txt
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps demo sample check test sanitize portable fuzz install uninstall deb windows windows-zip wine-check clean

all: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEOS_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/deps.sh

demo: all
	@scripts/demo.sh $(BUILD)/bin

# Rewrites the committed sample images from their generator.
sample: all
	$(BUILD)/bin/make_sample sample/sample.dsk sample/sample.ddp

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The sanitizer build uses clang, so both compilers build the tree warning-free.
sanitize: deps
	CXX=clang++ cmake -S . -B $(SANBUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DEOS_WERROR=ON -DEOS_SANITIZE=ON
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite with the classic record locks that systems without
# open-file-description locks use, so that their path is tested here too.
portable: deps
	cmake -S . -B $(PORTBUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEOS_WERROR=ON -DEOS_PORTABLE_LOCK=ON
	cmake --build $(PORTBUILD) -j $(JOBS)
	cd $(PORTBUILD) && ctest --output-on-failure -j $(JOBS)

FUZZ_SECONDS ?= 0
fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

check: test sanitize portable fuzz wine-check

install: all
	EOS_INSTALL_RECORD="$(INSTALL_RECORD)" DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Not CMake's install manifest, which CPack's staging installs write too.
uninstall:
	@test -f "$(INSTALL_RECORD)" || { echo "make uninstall: nothing to remove: no record of a make install in $(INSTALL_RECORD)" >&2; exit 1; }
	@cmake -DRECORD="$(INSTALL_RECORD)" -P cmake/uninstall.cmake

deb: all
	cd $(BUILD) && cpack -G DEB

windows: deps
	cmake -S . -B $(WINBUILD) $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DEOS_WERROR=ON
	cmake --build $(WINBUILD) -j $(JOBS)

windows-zip: windows
	cd $(WINBUILD) && cpack -G ZIP

# The programs as the zip holds them, unpacked; the Wine prefix is made
# once, in the build folder, and kept.
wine-check: all
	@if ! command -v $(MINGW_CXX) >/dev/null 2>&1; then \
	  echo "wine-check: skipped: MinGW-w64 ($(MINGW_CXX)) is not installed; scripts/deps.sh installs it"; \
	elif ! command -v wine >/dev/null 2>&1; then \
	  echo "wine-check: skipped: Wine is not installed; scripts/deps.sh installs it"; \
	else \
	  $(MAKE) --no-print-directory windows-zip && \
	  rm -rf $(WINBUILD)/unpacked && mkdir $(WINBUILD)/unpacked && \
	  (cd $(WINBUILD)/unpacked && cmake -E tar xf ../adam-eos-tools-*-win64.zip) && \
	  tests/windows_test.sh $(BUILD)/bin $(WINBUILD)/unpacked/adam-eos-tools-*-win64 $(WINBUILD)/wine-test .; \
	fi

clean:
	rm -rf $(BUILD) $(SANBUILD) $(PORTBUILD) $(WINBUILD) build-fuzz
