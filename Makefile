# make        build the eleven programs into build/bin
# make demo   build, then list the sample disk and data pack and copy files off them
# make check  build and run the whole test suite, then again under ASan+UBSan,
#             once more with the portable image lock, then a short run of
#             every fuzz target
# make fuzz FUZZ_SECONDS=600   run every fuzz target for ten minutes
# make install [PREFIX=/usr/local] [DESTDIR=]   the programs, manual pages, README
# make uninstall   remove what make install put there
# make deb    a Debian package in build/
BUILD     ?= build
SANBUILD  ?= build-san
PORTBUILD ?= build-portable
PREFIX    ?= /usr/local
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps demo sample check test sanitize portable fuzz install uninstall deb clean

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

check: test sanitize portable fuzz

install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Every file the last install wrote, as CMake listed it.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	tr '\n' '\0' < $(BUILD)/install_manifest.txt | xargs -0 rm -f --

deb: all
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(SANBUILD) $(PORTBUILD) build-fuzz
