# make        build the eleven programs into build/bin
# make demo   build, then list the sample disk and data pack and copy files off them
# make check  build and run the whole test suite, then again under ASan+UBSan,
#             then a short run of every fuzz target
# make fuzz FUZZ_SECONDS=600   run every fuzz target for ten minutes
BUILD     ?= build
SANBUILD  ?= build-san
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps demo sample check test sanitize fuzz clean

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

FUZZ_SECONDS ?= 0
fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

check: test sanitize fuzz

clean:
	rm -rf $(BUILD) $(SANBUILD) build-fuzz
