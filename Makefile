# Developer entry points. Every target installs what it needs first.
BUILD      ?= build
CONFIG     ?= $(CURDIR)/var/config.json
WERROR     ?= OFF
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=

CMAKE_COMMON = -G Ninja -DTARVIX_WERROR=$(WERROR)

.PHONY: deps test-deps fuzz-deps lint-deps build run test test-sanitize test-tsan fuzz lint package demo clean

# What building, running and packaging need; the tests' real components come with test-deps.
deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --test

fuzz-deps:
	scripts/install-deps --fuzz

lint-deps:
	scripts/install-deps --lint

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	mkdir -p var
	$(BUILD)/tarvix run -config $(CONFIG)

test: test-deps build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) $(CTEST_ARGS)

# AddressSanitizer + UndefinedBehaviorSanitizer build of the same tests.
test-sanitize: test-deps
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DTARVIX_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure --no-tests=error -j $(JOBS) -LE slow $(CTEST_ARGS)

# ThreadSanitizer build of the same tests.
test-tsan: test-deps
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DTARVIX_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j $(JOBS) -LE slow $(CTEST_ARGS)

# Every fuzz target for FUZZ_SECONDS each, built with clang-19, ASan and UBSan in build-fuzz.
# A crash, leak, UBSan report, broken property or time-out fails the run; the input is kept in
# build-fuzz/fuzz-findings/<target>/ (logs in build-fuzz/fuzz-logs/, the growing corpus in
# build-fuzz/fuzz-corpus/). See fuzz/README.md.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= settings request_body url event_stream probe_report ffmpeg_output tokens_cookies \
                json_writer http_server
fuzz: fuzz-deps
	cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DTARVIX_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	scripts/fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The naming check (.clang-tidy) over every source of src/, tests/, fuzz/ and bench/; any
# violation fails. It reads the compile commands of a clang-19 fuzz configuration in build-lint,
# so the fuzz targets are checked too; nothing is compiled.
lint: lint-deps
	cmake -S . -B build-lint $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DTARVIX_FUZZ=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	run-clang-tidy-19 -p build-lint -quiet -j $(JOBS) '^$(CURDIR)/(src|tests|fuzz|bench)/'

# The Debian package (Release build of the program only): $(BUILD)/tarvix_<version>-<revision>_<arch>.deb
package: deps
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target tarvix
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/tarvix_*.deb

# A relay on air with no camera: test camera, RTMP ingest and the agent; Ctrl-C stops all.
demo: test-deps
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target tarvix
	TARVIX_BINARY=$(CURDIR)/$(BUILD)/tarvix scripts/demo

clean:
	rm -rf build build-asan build-tsan build-fuzz build-lint
