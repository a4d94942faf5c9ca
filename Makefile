# make run  : set up, build, start the simulated board with the console on this terminal
# make test : set up, build (normal, sanitizers, ARM cross build), run every test
# make format: rewrite the tracked C and C++ sources to the layout of .clang-format
JOBS ?= $(shell nproc)
BUILD ?= build
# warnings fail the build unless WERROR=OFF is given
WERROR ?= ON
ROOT ?= $(CURDIR)/boardroot

# The fuzz targets need clang with libFuzzer; without it they are left out with a note.
FUZZ_CC ?= $(shell command -v clang-14 || command -v clang)
FUZZ_CXX ?= $(shell command -v clang++-14 || command -v clang++)
FUZZ_SECONDS ?=

.PHONY: all setup build build-asan build-arm build-fuzz fuzz-regress fuzz-long run test format clean

all: build

setup:
	@sh scripts/setup.sh

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

build-asan:
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON -DVEXA_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD)-asan -j$(JOBS)

build-arm:
	cmake -S . -B $(BUILD)-arm -DCMAKE_BUILD_TYPE=Release -DVEXA_TARGET_ONLY=ON -DVEXA_WERROR=$(WERROR) \
	      -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-linux-gnueabi.cmake >/dev/null
	cmake --build $(BUILD)-arm -j$(JOBS) --target gwapp

build-fuzz:
	@if [ -n "$(FUZZ_CXX)" ]; then \
	  cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=Debug -DVEXA_FUZZ=ON \
	        -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null && \
	  cmake --build $(BUILD)-fuzz -j$(JOBS); \
	else echo "no clang: the fuzz targets are not built"; fi

# Every fuzz target over its seeds plus a few seconds (make test runs this).
fuzz-regress: build-fuzz
	@if [ -n "$(FUZZ_CXX)" ]; then FUZZ_SECONDS=$(FUZZ_SECONDS) sh fuzz/run.sh regress $(BUILD)-fuzz; fi

# Every fuzz target for FUZZ_SECONDS (default 300) each, printing executions and coverage.
fuzz-long: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) sh fuzz/run.sh long $(BUILD)-fuzz

run: setup build
	python3 tools/mergefile.py web $(BUILD)/webfiles.bin web
	test -e $(ROOT)/home/http/index.htm || python3 tools/mergefile.py unpack-web $(BUILD)/webfiles.bin $(ROOT)/home/http
	$(BUILD)/sim/simboard --root $(ROOT)

test: setup build build-asan build-arm build-fuzz
	sh scripts/kmod-build.sh
	$(MAKE) --no-print-directory fuzz-regress
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

format:
	git ls-files -z '*.c' '*.cpp' '*.h' '*.inc' | xargs -0 clang-format -i --style=file

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-arm $(BUILD)-fuzz
