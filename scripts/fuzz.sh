#!/usr/bin/env bash
# Builds the fuzz harnesses with AFL++ (GCC plugin) and runs each for a set time, then keeps what
# is new: queue entries that add coverage go into fuzz/<name>/corpus, findings (crashes and hangs)
# into build/fuzz/findings/<name> for a developer to fix and then add.
#
# The fuzzing build is optimised (-O2, assertions kept) and by default without sanitizers: they
# cost several times the executions, and every input kept here is replayed under AddressSanitizer
# and UBSan by `make test` anyway, and by this script, which builds the replay programs it needs in
# build/test (the test build, configured here when it is missing).
# FUZZ_SANITIZE=1 fuzzes the sanitizer build instead (its own folder, build/fuzz-asan).
#
#   FUZZ_SECONDS   seconds per harness (default 120)
#   FUZZ_PARALLEL  harnesses run at once (default 1)
#   FUZZ_HARNESSES names to run (default: every fuzz/<name>/<name>_fuzz.cpp)
#   FUZZ_KEEP      0: leave the corpora as they are (default 1)
#   FUZZ_KEEP_MAX  new corpus entries kept per harness and run at most (default 20)
#   FUZZ_SANITIZE  1: instrument with ASan and UBSan as well (default 0)
#   JOBS           compile jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
sanitize=${FUZZ_SANITIZE:-0}
build=$root/build/fuzz
[[ $sanitize == 1 ]] && build=$root/build/fuzz-asan
seconds=${FUZZ_SECONDS:-120}
parallel=${FUZZ_PARALLEL:-1}
keep=${FUZZ_KEEP:-1}
keep_max=${FUZZ_KEEP_MAX:-20}
jobs=${JOBS:-$(nproc)}

for tool in afl-fuzz afl-g++-fast afl-showmap; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (package afl++)" >&2; exit 1; }
done

if [[ $sanitize == 1 ]]; then
  flags=(-DCMAKE_BUILD_TYPE=Debug -DYELT_SANITIZE=ON)
else
  flags=(-DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O2 -DCMAKE_C_FLAGS=-O2 -DYELT_SANITIZE=OFF)
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}" -DYELT_TESTS=OFF -DYELT_FUZZ=ON \
  -DCMAKE_CXX_COMPILER="$root/fuzz/afl/afl-gxx" >/dev/null
read -r -a all <"$build/fuzz_harnesses.txt"
IFS=';' read -r -a all <<<"${all[*]}"
if [[ -n "${FUZZ_HARNESSES:-}" ]]; then read -r -a harnesses <<<"$FUZZ_HARNESSES"; else harnesses=("${all[@]}"); fi
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzz"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# The sanitizer replay programs of these harnesses, from the test build (as `make build-test`
# configures it). Without them the sanitizers column says "-".
test_build=$root/build/test
if [[ $sanitize != 1 ]]; then
  replays=()
  for h in "${harnesses[@]}"; do replays+=("${h}_replay"); done
  if ! { [[ -f $test_build/build.ninja ]] ||
    cmake -S . -B "$test_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DYELT_SANITIZE=ON \
      -DYELT_TESTS=ON -DYELT_WERROR=ON >/dev/null; } ||
    ! cmake --build "$test_build" -j "$jobs" --target "${replays[@]}"; then
    echo "fuzz: the sanitizer replay programs did not build; the sanitizers column will say \"-\"" \
      "(build them with: cmake --build build/test --target <name>_replay)" >&2
  fi
fi

# afl-fuzz wants these with the sanitizers: a report must end the process the way a crash does.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=0
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_FAST_CAL=1 AFL_SKIP_CRASHES=1

run_one() {
  local h=$1 out=$build/out/$1
  rm -rf "$out"
  mkdir -p "$out"
  # -V: stop after this many seconds; -m none: the sanitizers reserve a lot of address space.
  afl-fuzz -i "fuzz/$h/corpus" -o "$out" -V "$seconds" -m none -t 2000 -- "$build/fuzz/${h}_fuzz" \
    >"$out/afl.log" 2>&1 || echo "fuzz: afl-fuzz for $h ended with an error, see $out/afl.log" >&2
}

running=0
for h in "${harnesses[@]}"; do
  echo "fuzz: $h for ${seconds}s"
  run_one "$h" &
  running=$((running + 1))
  if ((running >= parallel)); then wait -n || true; running=$((running - 1)); fi
done
wait

# Copies into fuzz/<name>/corpus (under their content hash) the queue entries that reach edges the
# corpus does not, the one with most new edges first, at most FUZZ_KEEP_MAX of them; prints how many.
keep_new() {
  local h=$1 queue=$2 work=$build/out/$1/keep bin=$build/fuzz/${1}_fuzz
  rm -rf "$work"
  mkdir -p "$work/candidates" "$work/old" "$work/new"
  find "$queue" -maxdepth 1 -type f -name 'id:*' ! -name '*orig:*' -size -8k \
    -exec cp -t "$work/candidates" {} +
  # (afl-showmap works below the build folder: afl's tools refuse /tmp.)
  afl-showmap -q -e -i "fuzz/$h/corpus" -o "$work/old" -m none -t 5000 -- "$bin" >/dev/null 2>&1 || true
  afl-showmap -q -e -i "$work/candidates" -o "$work/new" -m none -t 5000 -- "$bin" \
    >/dev/null 2>&1 || true
  local chosen
  # Greedy: each round takes the entry with most edges still uncovered. A count only falls as the
  # rounds go, so an entry is recounted only while its last count could still win.
  chosen=$(
    cd "$work" && find old new -type f | awk -v max="$keep_max" '
      {
        file = $0; is_old = (file ~ /^old\//); name = substr(file, 5)
        while ((getline line < file) > 0) {
          split(line, part, ":")
          if (is_old) covered[part[1]] = 1; else edges[name] = edges[name] " " part[1]
        }
        close(file)
      }
      END {
        for (name in edges) bound[name] = 1e9
        for (n = 0; n < max; n++) {
          while (1) {
            best = ""; top = 0
            for (name in bound)
              if (bound[name] > top || (bound[name] == top && top > 0 && name < best)) {
                best = name; top = bound[name]
              }
            if (top == 0) break
            count = 0; k = split(edges[best], list, " ")
            for (i = 1; i <= k; i++) if (!(list[i] in covered)) count++
            if (count == top) break
            bound[best] = count
          }
          if (top == 0) break
          for (i = 1; i <= k; i++) covered[list[i]] = 1
          delete bound[best]
          print best
        }
      }'
  )
  local count=0 name file
  while IFS= read -r file; do
    [[ -n $file ]] || continue
    name=$(sha1sum "$work/candidates/$file" | cut -c1-16)
    [[ -f fuzz/$h/corpus/$name ]] || { cp "$work/candidates/$file" "fuzz/$h/corpus/$name"; count=$((count + 1)); }
  done <<<"$chosen"
  echo "$count"
}

stat_of() { sed -n "s/^$2 *: *//p" "$1" 2>/dev/null | head -1; }

summary=$build/summary.txt
printf '%-16s %7s %12s %9s %7s %8s %6s %5s %11s\n' harness seconds executions exec/s corpus crashes hangs kept sanitizers \
  >"$summary"
for h in "${harnesses[@]}"; do
  out=$build/out/$h/default
  stats=$out/fuzzer_stats
  kept=0
  if [[ -d $out/queue && $keep == 1 ]]; then
    kept=$(keep_new "$h" "$out/queue")
  fi
  findings=$build/findings/$h
  rm -rf "$findings"
  for kind in crashes hangs; do
    for f in "$out/$kind"/id:*; do
      [[ -f $f ]] || continue
      mkdir -p "$findings/$kind"
      cp "$f" "$findings/$kind/"
    done
  done
  # Every input the run kept once more under ASan and UBSan (leaks included) when the test
  # build has the replay program (an unsanitized run misses reads that do not crash).
  replay=$test_build/fuzz/${h}_replay asan=-
  if [[ -x $replay && $sanitize != 1 && -d $out/queue ]]; then
    if ASAN_OPTIONS=detect_leaks=1 timeout 900 "$replay" "$out/queue" \
      >"$build/out/$h/replay.log" 2>&1; then
      asan=clean
    else
      asan=REPORTS
      echo "fuzz: the sanitizer replay of $h failed, see $build/out/$h/replay.log" >&2
    fi
  fi
  printf '%-16s %7s %12s %9s %7s %8s %6s %5s %11s\n' "$h" "$(stat_of "$stats" run_time)" \
    "$(stat_of "$stats" execs_done)" "$(stat_of "$stats" execs_per_sec)" \
    "$(stat_of "$stats" corpus_count)" "$(stat_of "$stats" saved_crashes)" \
    "$(stat_of "$stats" saved_hangs)" "$kept" "$asan" >>"$summary"
done
cat "$summary"
if compgen -G "$build/findings/*/*" >/dev/null; then
  echo "fuzz: findings kept in $build/findings (replay one: build/test/fuzz/<name>_replay <file>)"
fi
