# make run  : set up, build, start the simulated board with the console on this terminal
# make test : set up, build (normal, sanitizers, ARM cross build), run every test
# make format: rewrite the tracked C and C++ sources to the layout of .clang-format
JOBS ?= $(shell nproc)
BUILD ?= build
# warnings fail the build unless WERROR=OFF is given
WERROR ?= ON
ROOT ?= $(CURDIR)/boardroot

.PHONY: all setup build build-asan build-arm run test format clean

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

run: setup build
	python3 tools/mergefile.py web $(BUILD)/webfiles.bin web
	test -e $(ROOT)/home/http/index.htm || python3 tools/mergefile.py unpack-web $(BUILD)/webfiles.bin $(ROOT)/home/http
	$(BUILD)/sim/simboard --root $(ROOT)

test: setup build build-asan build-arm
	sh scripts/kmod-build.sh
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

format:
	git ls-files -z '*.c' '*.cpp' '*.h' '*.inc' | xargs -0 clang-format -i --style=file

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-arm
