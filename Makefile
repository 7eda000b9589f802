# Pelora: `make run` installs what is missing, builds and starts the program; `make test` installs,
# builds and runs every test; `make bench` builds a Release build and runs the benchmarks;
# `make tsan` builds the threaded subsystems' tests under ThreadSanitizer (build/tsan) and runs them;
# `make fuzz` builds the fuzz harnesses with AFL++ and runs each for FUZZ_SECONDS (default 120).
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps run test bench tsan fuzz build-run build-test build-bench build-tsan clean

deps:
	@scripts/install-deps.sh

build-test: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DYELT_SANITIZE=ON -DYELT_TESTS=ON \
		-DYELT_WERROR=ON
	cmake --build build/test -j $(JOBS)

test: build-test
	ctest --test-dir build/test --no-tests=error --output-on-failure -j $(JOBS) --timeout 600

build-run: deps
	cmake -S . -B build/run $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYELT_TESTS=OFF
	cmake --build build/run -j $(JOBS) --target pelora

run: build-run
	scripts/run.sh build/run/src/app/pelora

build-bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DYELT_TESTS=OFF -DYELT_BENCH=ON \
		-DYELT_WERROR=ON
	cmake --build build/bench -j $(JOBS)

bench: build-bench
	scripts/bench.sh build/bench

# The programs with an io_context pool, the blocking pool and the link's and scheduler's threads.
TSAN_TESTS := common link brain scheduler commands

build-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DYELT_TSAN=ON -DYELT_TESTS=ON \
		-DYELT_WERROR=ON
	cmake --build build/tsan -j $(JOBS) --target $(addsuffix _tests,$(TSAN_TESTS))

tsan: build-tsan
	ctest --test-dir build/tsan --no-tests=error --output-on-failure -j $(JOBS) --timeout 900 \
		-L unit -R '^($(subst $(eval) ,|,$(TSAN_TESTS)))\.'

fuzz:
	@scripts/install-deps.sh --fuzz
	JOBS=$(JOBS) scripts/fuzz.sh

clean:
	rm -rf build
