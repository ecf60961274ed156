# Quick start: `make run` builds and starts the console agent, `make test` builds and runs every test.
BUILD      ?= build
TEST_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: deps build test run bench format clean

# Where Debian's own Node.js is older than the page's tools need, `make deps` fetches a pinned
# one into .tools/node (scripts/page-node.sh); the build and the page's tests run under it.
export PATH := $(CURDIR)/.tools/node/bin:$(PATH)

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BUILD_TESTS=ON

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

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

# Builds only the console agent and what it links, then starts it.
run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kestrin_agent_headless
	@bash scripts/run-agent.sh $(BUILD)

bench: build
	@bash scripts/run-bench.sh $(BUILD)

format: deps
	find src apps tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
