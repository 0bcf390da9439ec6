# Developer entry points. Every target installs what it needs first.
# ARCH=arm64 cross-builds for 64-bit ARM boards in build-arm64 (cmake/aarch64-linux-gnu.cmake);
# empty, the build is for this machine.
ARCH       ?=
BUILD      ?= $(if $(ARCH),build-$(ARCH),build)
CONFIG     ?= $(CURDIR)/var/config.json
WERROR     ?= OFF
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=

ifneq ($(filter-out arm64,$(ARCH)),)
$(error ARCH=$(ARCH): the one architecture to cross-build for is arm64)
endif
# A cross-built test runs under emulation here, where a hang is qemu's (see test-arm64-unit): its
# shorter limit leaves time to run it once more.
CROSS = $(if $(ARCH),-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake -DTARVIX_TEST_TIMEOUT=120)

# The one configure line: $(call configure,<build directory>,<more cmake arguments>).
configure = cmake -S . -B $(1) -G Ninja -DTARVIX_WERROR=$(WERROR) $(CROSS) $(2)
RELEASE   = -DCMAKE_BUILD_TYPE=Release
# The program built to run or to ship compiles each library in one piece (TARVIX_UNITY), for about
# a third less processor time in a first build; the tests' configuration compiles file by file, so
# that an edit recompiles one file. Switching one build directory between them recompiles the
# libraries, from ccache after the first time.
UNITY     = -DTARVIX_UNITY=ON
FILEWISE  = -DTARVIX_UNITY=OFF
CTEST     = ctest --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: deps build-deps program test-deps fuzz-deps lint-deps build run test test-sanitize test-tsan test-arm64-unit test-arm64 fuzz lint bench soak package demo clean

# What building, running and packaging need; the tests' real components come with test-deps.
deps:
	scripts/install-deps $(if $(ARCH),--$(ARCH))

# What building alone needs: make run installs the rest while it builds.
build-deps:
	scripts/install-deps --build-only

test-deps:
	scripts/install-deps --test

fuzz-deps:
	scripts/install-deps --fuzz

lint-deps:
	scripts/install-deps --lint

# The program alone: the tests and benchmarks are left out of the configuration, so neither
# GoogleTest nor their build time stands between a first `make run` and the panel.
build: deps
	$(MAKE) --no-print-directory program

# build's configuration and build, without its installation step.
program:
	$(call configure,$(BUILD),$(RELEASE) $(UNITY) -DBUILD_TESTING=OFF)
	cmake --build $(BUILD) -j $(JOBS) --target tarvix

# On a machine without the packages, ffmpeg and the rest that only running needs install while the
# program builds (their output in var/install-deps.log); the agent starts once both have ended well.
# A cross-build (ARCH) installs everything first, its cross compiler included.
run: $(if $(ARCH),deps,build-deps)
	mkdir -p var
	scripts/while-installing var/install-deps.log $(MAKE) --no-print-directory program
	$(BUILD)/tarvix run -config $(CONFIG)

# The same build directory with the tests and benchmarks in it, everything built.
test: test-deps
	$(call configure,$(BUILD),$(RELEASE) $(FILEWISE) -DBUILD_TESTING=ON)
	cmake --build $(BUILD) -j $(JOBS)
	$(CTEST) --test-dir $(BUILD) $(CTEST_ARGS)

# Sanitizer builds of the same tests, the slow ones left out: test-sanitize with AddressSanitizer
# and UndefinedBehaviorSanitizer in build-asan, test-tsan with ThreadSanitizer in build-tsan.
test-sanitize: SANITIZER = address
test-sanitize: SANITIZER_DIR = build-asan
test-sanitize: SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
                               UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-tsan: SANITIZER = thread
test-tsan: SANITIZER_DIR = build-tsan
test-tsan: SANITIZER_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
test-sanitize test-tsan: test-deps
	$(call configure,$(SANITIZER_DIR),-DCMAKE_BUILD_TYPE=Debug -DTARVIX_SANITIZE=$(SANITIZER))
	cmake --build $(SANITIZER_DIR) -j $(JOBS)
	$(SANITIZER_ENV) $(CTEST) --test-dir $(SANITIZER_DIR) -LE slow $(CTEST_ARGS)

# Every fuzz target for FUZZ_SECONDS each, built with clang-19, ASan and UBSan in build-fuzz.
# A crash, leak, UBSan report, broken property or time-out fails the run; the input is kept in
# build-fuzz/fuzz-findings/<target>/ (logs in build-fuzz/fuzz-logs/, the growing corpus in
# build-fuzz/fuzz-corpus/). See fuzz/README.md.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= settings request_body url event_stream probe_report ffmpeg_output tokens_cookies \
                json_writer http_server
fuzz: fuzz-deps
	$(call configure,build-fuzz,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DTARVIX_FUZZ=ON -DBUILD_TESTING=OFF)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	scripts/fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The agent's costs measured from outside (Release build, stub ffmpeg, wrk beside nginx): figures
# only, nothing asserted. BENCH_QUICK=1 for a short smoke run.
bench:
	scripts/install-deps --test --bench
	$(call configure,$(BUILD),$(RELEASE) $(FILEWISE) -DBUILD_TESTING=ON)
	cmake --build $(BUILD) -j $(JOBS) --target tarvix bench_tools
	/usr/bin/python3 bench/agent/agent_bench.py --tarvix $(BUILD)/tarvix --tools $(BUILD)/bench/agent/tools
	/usr/bin/python3 bench/tls/tls_bench.py --tarvix $(BUILD)/tarvix

# The chaos soak (as root): the built agent relaying the test cameras to the test ingests for
# SOAK_MINUTES under a seeded random schedule of faults, invariants checked all along; a table at
# the end, exit status 1 on a violation. SOAK_SEED replays a schedule. See tests/soak/soak.cpp.
SOAK_MINUTES ?= 10
SOAK_SEED    ?=
soak: test-deps
	$(call configure,$(BUILD),$(RELEASE) $(FILEWISE) -DBUILD_TESTING=ON)
	cmake --build $(BUILD) -j $(JOBS) --target tarvix tarvix_soak
	SOAK_MINUTES=$(SOAK_MINUTES) SOAK_SEED=$(SOAK_SEED) $(BUILD)/tests/soak/tarvix_soak

# The naming check (.clang-tidy) over every source of src/, tests/, fuzz/ and bench/; any
# violation fails. It reads the compile commands of a clang-19 fuzz configuration in build-lint,
# so the fuzz targets are checked too; nothing is compiled.
lint: lint-deps
	$(call configure,build-lint,-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DTARVIX_FUZZ=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
	run-clang-tidy-19 -p build-lint -quiet -j $(JOBS) '^$(CURDIR)/(src|tests|fuzz|bench)/'

# The Debian package (Release build of the program only): $(BUILD)/tarvix_<version>-<revision>_<arch>.deb;
# with ARCH=arm64, build-arm64/tarvix_<version>-<revision>_arm64.deb.
package: deps
	$(call configure,$(BUILD),$(RELEASE) $(UNITY))
	cmake --build $(BUILD) -j $(JOBS) --target tarvix
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/tarvix_*.deb

# The arm64 package under qemu's user-mode emulation, as root. test-arm64-unit: the package built,
# and the unit tests cross-built and run. test-arm64: that, then the package installed with apt in
# an arm64 Debian 12 root (cached, see tests/arm64/e2e.sh) relaying the test camera, and the agent's
# memory there with 10 stub relays. Each part skips, saying why, where this machine cannot run arm64
# programs (no binfmt entry).
# qemu-user answers a program's reads of /proc/self/stat with zeros for its memory, threads and CPU
# time, so the tests of those figures are left out under it (make test runs them natively). Its
# fork of a many-threaded program now and then leaves the child hung inside the emulator before
# exec: a test that runs into its limit there (120 s, set in CROSS) is run again, three times in all.
# The scripted ffmpeg is this machine's /bin/sh, into which the arm64 hold library cannot be
# preloaded, so the test of the held ffmpeg is left out too.
ARM64_UNIT_EXCLUDE = ^(Process\.FiguresFollowTheProcess|WebTest\.MetricsPage|SupervisorTest\.OnDemandFFmpegIsHeldUntilStart)$$
test-arm64-unit:
	scripts/install-deps --test --arm64
	$(MAKE) package ARCH=arm64 BUILD=build-arm64
	cmake --build build-arm64 -j $(JOBS) --target unit_tests bench_tools
	@if why=$$(bash -c '. tests/arm64/lib.sh && arm64_unrunnable'); then echo "SKIP: arm64 unit tests: $$why"; \
	else echo "left out under emulation: $(ARM64_UNIT_EXCLUDE)"; \
	$(CTEST) --test-dir build-arm64 -L unit -E '$(ARM64_UNIT_EXCLUDE)' --repeat after-timeout:3 $(CTEST_ARGS); fi

test-arm64: test-arm64-unit
	$(CTEST) --test-dir build-arm64 -L arm64 -V

# A relay on air with no camera: test camera, RTMP ingest and the agent; Ctrl-C stops all.
demo: test-deps
	$(call configure,$(BUILD),$(RELEASE))
	cmake --build $(BUILD) -j $(JOBS) --target tarvix
	TARVIX_BINARY=$(CURDIR)/$(BUILD)/tarvix scripts/demo

clean:
	rm -rf build build-asan build-tsan build-fuzz build-lint build-arm64
