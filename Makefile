# The two commands of the README, plus the builds around them.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Tests wait on real timers far more than they compute (a make test of 5
# minutes at -j 3 used 70 s of CPU): six at a time keeps 2 cores under
# half busy, so that the load does not stretch their timing. Each takes its
# own ports and temporary files.
TEST_JOBS ?= 6
# The soaks and the other runs of minutes (ctest labels soak and long) are
# `make soak`'s, not `make test`'s.
LONG_TESTS = soak|long
CMAKE_FLAGS ?=

.PHONY: deps configure build test demo package fuzz fuzz-build fuzz-long fuzz-minimise tsan soak soak-long memcheck bench bench-vornd format format-check clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) -LE '$(LONG_TESTS)'

demo: build
	$(BUILD)/tools/vornctl/vornctl demo

# The Debian packages libvorn0, libvorn-dev, vorn-tools and python3-vorn in
# $(BUILD): apt-get install ./$(BUILD)/libvorn0_*.deb ...
package: build
	cd $(BUILD) && cpack -G DEB

# Every fuzz target for FUZZ_SECONDS each (clang, libFuzzer, ASan, UBSan),
# resuming from fuzz/corpus and from what earlier runs found in
# build-fuzz/corpus. CI runs each for 30 s, two at once; fuzz-long is the 15-minute
# run; fuzz-minimise also rewrites fuzz/corpus as its minimal set.
FUZZ_SECONDS ?= 300
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_TOOLS=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	./fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

fuzz-long: fuzz-build
	./fuzz/run.sh build-fuzz 900

fuzz-minimise: fuzz-build
	./fuzz/run.sh build-fuzz $(FUZZ_SECONDS) --minimise

# The suites under ThreadSanitizer (Debug, build-tsan): two lines on two
# threads at once, the simulators' threads, the timers. The installed-tree,
# package and Python checks are left to the plain build.
tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON -DVORN_WERROR=ON
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir build-tsan --output-on-failure -j $(TEST_JOBS) -LE '$(LONG_TESTS)' -E 'package|consumer|pip|python'

# The soaks (the library against the simulator with every fault on, plain,
# collecting, through a slow link) and the other tests of minutes: the
# package build, vorn built inside a consumer, vornd's idle rounds and its
# stopped database server. They mostly wait: four at once, the collection
# soak (about 6 minutes) alongside the rest.
soak: build
	ctest --test-dir $(BUILD) --output-on-failure -j 4 -L '$(LONG_TESTS)'

# The same soaks much longer (about an hour).
SOAK_COMMANDS ?= 20000
soak-long: build
	$(BUILD)/tests/vorn_soak $(SOAK_COMMANDS)
	$(BUILD)/tests/vorn_soak collect-slow 300

# The test suite under valgrind memcheck: no errors, no leaks.
memcheck: build
	./scripts/memcheck $(BUILD)

# Benchmarks, in a release build, printed as one table with the targets.
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target bench_pure bench_line bench_network
	build-bench/bench/bench_pure --benchmark_format=json --benchmark_out=build-bench/pure.json >/dev/null
	build-bench/bench/bench_line > build-bench/line.json
	build-bench/bench/bench_network > build-bench/network.json
	python3 bench/report.py build-bench/pure.json build-bench/line.json build-bench/network.json
	$(MAKE) bench-vornd

# vornd's figures alone (about 15 minutes); VORND_BENCH_ARGS="--only scale"
# runs one part. Prints the rows of docs/reliability.md.
bench-vornd:
	if [ -d build-bench/tools/vornd ]; then \
	  cmake --build build-bench -j $(JOBS) --target vornd vorn-sim sync_shim && \
	  python3 bench/vornd_bench.py build-bench/tools/vornd/vornd build-bench/tools/vorn-sim/vorn-sim \
	    --fsync-shim build-bench/libsync_shim.so $(VORND_BENCH_ARGS); \
	else echo "vornd figures skipped: vornd is not built (scripts/install-deps)"; fi

# The C and C++ sources in the house style (.clang-format).
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format)
format:
	git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs $(CLANG_FORMAT) -i

# Fails, naming the lines, where a file is not as `make format` leaves it;
# changes nothing.
format-check:
	git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs $(CLANG_FORMAT) --dry-run --Werror

clean:
	rm -rf $(BUILD) build-*
