# Pelora: `make run` installs what is missing, builds and starts the program; `make test` installs,
# builds and runs every test; `make bench` builds a Release build and runs the benchmarks;
# `make fuzz` builds the fuzz harnesses with AFL++ and runs each for FUZZ_SECONDS (default 120).
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps run test bench fuzz build-run build-test build-bench clean

deps:
	@scripts/install-deps.sh

build-test: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DYELT_SANITIZE=ON -DYELT_TESTS=ON
	cmake --build build/test -j $(JOBS)

test: build-test
	ctest --test-dir build/test --no-tests=error --output-on-failure -j $(JOBS) --timeout 600

build-run: deps
	cmake -S . -B build/run $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYELT_TESTS=OFF
	cmake --build build/run -j $(JOBS) --target pelora

run: build-run
	scripts/run.sh build/run/src/app/pelora

build-bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DYELT_TESTS=OFF -DYELT_BENCH=ON
	cmake --build build/bench -j $(JOBS)

bench: build-bench
	scripts/bench.sh build/bench

fuzz:
	@scripts/install-deps.sh --fuzz
	JOBS=$(JOBS) scripts/fuzz.sh

clean:
	rm -rf build
