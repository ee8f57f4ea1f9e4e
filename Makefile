# make test   installs what is missing, builds, runs every suite (what CI runs)
# make build  builds the release tree only
# make run    installs what is missing, builds the desktop program and starts it on your own
#             configuration (ARGS="--browser" and the like are passed on)
# make run-fake  the same on a throw-away configuration talking to a local fake model that
#             echoes what you write (no key needed; removed on exit)
# make asan   builds and runs every suite with AddressSanitizer and UndefinedBehaviorSanitizer
# make tsan   builds and runs the concurrency suites with ThreadSanitizer
# make bench  builds and runs the benchmark programs
# make format applies .clang-format

JOBS ?= $(shell nproc)
BUILD ?= build/release

.PHONY: deps configure build run run-fake test asan tsan bench format clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target orvello-desktop
	@$(BUILD)/src/desktop/orvello-desktop $(ARGS)

run-fake: configure
	@cmake --build $(BUILD) -j $(JOBS) --target orvello-desktop orvello-fake-model
	@scripts/run-fake.sh $(BUILD) $(ARGS)

test: build
	@scripts/run-tests.sh $(BUILD)

asan: deps
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVELLO_SANITIZE=ON -DORVELLO_BENCH=OFF >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@ORVELLO_E2E=0 scripts/run-tests.sh build/asan

tsan: deps
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVELLO_TSAN=ON -DORVELLO_BENCH=OFF >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@scripts/run-tests.sh build/tsan -L '^(base|session|agent|agent_hooks)$$'

bench: build
	@scripts/run-benchmarks.sh $(BUILD)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
