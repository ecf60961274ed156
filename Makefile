# Quick start: `make run` builds and starts the console agent, `make test` builds and runs every test,
# `make desktop` builds the desktop program.
BUILD      ?= build
TEST_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)

.PHONY: deps deps-console deps-desktop deps-format build desktop test tsan run bench format clean

# Where Debian's own Node.js is older than the page's tools need, `make deps` fetches a pinned
# one into .tools/node (scripts/page-node.sh); the build and the page's tests run under it.
export PATH := $(CURDIR)/.tools/node/bin:$(PATH)

# Each target installs the Debian packages of what it builds, no more (scripts/install-deps.sh):
# `deps` those of the tests and benchmarks (make build, test, tsan, bench and CI), which hold the
# desktop program's and the console agent's; `deps-desktop` the desktop program's over the console
# agent's; `deps-console` the console agent's alone (make run).
deps:
	@bash scripts/install-deps.sh test
deps-console:
	@bash scripts/install-deps.sh console
deps-desktop:
	@bash scripts/install-deps.sh desktop
deps-format:
	@bash scripts/install-deps.sh format

# Everything: both programs, every test and every benchmark.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BUILD_DESKTOP=ON -DKESTRIN_BUILD_TESTS=ON \
		-DKESTRIN_BUILD_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)

# The desktop program alone; a folder configured before keeps its tests and benchmarks as they were.
desktop: deps-desktop
	@if [ -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) -DKESTRIN_BUILD_DESKTOP=ON; \
	else cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BUILD_DESKTOP=ON -DKESTRIN_BUILD_TESTS=OFF \
		-DKESTRIN_BUILD_BENCH=OFF; fi
	cmake --build $(BUILD) -j $(JOBS) --target kestrin_agent

# The whole suite runs under the address and undefined-behaviour sanitizers. It is built with
# Ninja as a unity build (each module's sources compiled a batch at a time), which halves the
# time a clean build takes; the other builds compile source by source, so both stay sound.
# A test folder made earlier by another generator is made anew.
test: deps
	@if [ -f $(TEST_BUILD)/CMakeCache.txt ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' $(TEST_BUILD)/CMakeCache.txt; then \
		echo "Making $(TEST_BUILD) anew for Ninja"; rm -rf $(TEST_BUILD); fi
	cmake -G Ninja -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=ON -DKESTRIN_WERROR=ON \
		-DKESTRIN_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600

# The tests labelled `threaded` where they are declared (tests/CMakeLists.txt) once more under
# the thread sanitizer; only the programs that hold them are built (target threaded_tests). A
# report fails the run; tests/tsan.supp holds the reports known to be false, each with its reason.
# The runtime of g++ 12 fails with "unexpected memory mapping" under the wider address
# randomisation of newer kernels, so the tests run without randomisation.
# A bound on the time of a stop with 20000 events queued, which the sanitizer's slowdown passes
# on a busy machine; the stop's threads are covered by the watcher's other stop tests.
TSAN_SKIP := CallbackTest.AStopLeavesQueuedEventsAndSettlingFilesUnsentAndSaysSo
empty :=
space := $(empty) $(empty)
tsan: deps
	cmake -G Ninja -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE_THREAD=ON -DKESTRIN_WERROR=ON \
		-DKESTRIN_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threaded_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		setarch $$(uname -m) -R ctest --output-on-failure -j $(JOBS) --timeout 600 \
		-L '^threaded$$' -E '^($(subst $(space),|,$(TSAN_SKIP)))$$'

# Builds only the console agent and what it links, then starts it. A new build folder is
# configured for the console agent alone (no GTK, WebKit, Node.js or GoogleTest needed); one
# configured before keeps what it has.
run: deps-console
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release \
		-DKESTRIN_BUILD_DESKTOP=OFF -DKESTRIN_BUILD_TESTS=OFF -DKESTRIN_BUILD_BENCH=OFF
	cmake --build $(BUILD) -j $(JOBS) --target kestrin_agent_headless
	@bash scripts/run-agent.sh $(BUILD)

bench: build
	@bash scripts/run-bench.sh $(BUILD)

format: deps-format
	find src apps tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD)
