# Developer entry points. Every target installs what it needs first.
BUILD      ?= build
CONFIG     ?= $(CURDIR)/var/config.json
WERROR     ?= OFF
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=

CMAKE_COMMON = -G Ninja -DTARVIX_WERROR=$(WERROR)

.PHONY: deps build run test test-sanitize test-tsan package demo clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	mkdir -p var
	$(BUILD)/tarvix run -config $(CONFIG)

test: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) $(CTEST_ARGS)

# AddressSanitizer + UndefinedBehaviorSanitizer build of the same tests.
test-sanitize: deps
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DTARVIX_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure --no-tests=error -j $(JOBS) -LE slow $(CTEST_ARGS)

# ThreadSanitizer build of the same tests.
test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DTARVIX_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j $(JOBS) -LE slow $(CTEST_ARGS)

# The Debian package (Release build of the program only): $(BUILD)/tarvix_<version>_<arch>.deb
package: deps
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target tarvix
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/tarvix_*.deb

# A relay on air with no camera: test camera, RTMP ingest and the agent; Ctrl-C stops all.
demo: deps
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target tarvix
	TARVIX_BINARY=$(CURDIR)/$(BUILD)/tarvix scripts/demo

clean:
	rm -rf build build-asan build-tsan
