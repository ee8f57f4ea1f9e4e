# make test   installs what is missing, builds, runs every suite, each fuzz target's replay of
#             its seed corpus among them (what CI runs)
# make build  builds the release tree only
# make run    installs what is missing, builds the desktop program and starts it on your own
#             configuration (ARGS="--browser" and the like are passed on)
# make run-fake  the same on a throw-away configuration talking to a local fake model that
#             echoes what you write (no key needed; removed on exit)
# make fuzz   builds the fuzz targets (clang-16, libFuzzer) and fuzzes each for FUZZ_SECONDS
# make asan   builds and runs every suite with AddressSanitizer and UndefinedBehaviorSanitizer
# make tsan   builds and runs every suite with ThreadSanitizer (several times slower)
# make bench  builds and runs the benchmark programs
# make format applies .clang-format

JOBS ?= $(shell nproc)
BUILD ?= build/release
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps configure build run run-fake fuzz-build test fuzz asan tsan bench format clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target orvello-desktop
	@$(BUILD)/src/desktop/orvello-desktop $(ARGS)

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-16 \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DORVELLO_FUZZ=ON -DORVELLO_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz

run-fake: configure
	@cmake --build $(BUILD) -j $(JOBS) --target orvello-desktop orvello-fake-model
	@scripts/run-fake.sh $(BUILD) $(ARGS)

test: build
	@scripts/run-tests.sh $(BUILD)

fuzz: fuzz-build
	@scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

asan: deps
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVELLO_SANITIZE=ON -DORVELLO_BENCH=OFF >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@ORVELLO_E2E=0 scripts/run-tests.sh build/asan

tsan: deps
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVELLO_TSAN=ON -DORVELLO_BENCH=OFF >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@TEST_JOBS=$(JOBS) ORVELLO_E2E=0 scripts/run-tests.sh build/tsan

bench: build
	@scripts/run-benchmarks.sh $(BUILD)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
