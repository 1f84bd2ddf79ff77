#!/usr/bin/env bash
# Installs what the project needs, then builds and runs every test:
#   1. a normal build (with the benchmarks compiled, not run) and all tests;
#   2. all tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the threaded copy and verify tests under ThreadSanitizer;
#   4. each fuzz target for a short while (clang, libFuzzer).
# Tests that mount volumes need root; as another user they skip.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_secs=${VQ_FUZZ_SECS:-60}

stage() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }

stage "setup"
./scripts/setup.sh

run_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$jobs" --timeout 300 --output-on-failure "$@"
}

stage "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_BENCH=ON >/dev/null
ninja -C build -j "$jobs"
stage "tests"
run_tests build

stage "build under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=address >/dev/null
ninja -C build-asan -j "$jobs"
stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

stage "build under ThreadSanitizer"
tsan_tests=(copy_test verify_phase_test offload_test verify_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_SANITIZE=thread >/dev/null
present=()
for t in "${tsan_tests[@]}"; do [ -f "core/tests/$t.cpp" ] && present+=("$t"); done
if [ ${#present[@]} -gt 0 ]; then
  ninja -C build-tsan -j "$jobs" "${present[@]}"
  stage "threaded tests under ThreadSanitizer"
  label=$(IFS='|'; echo "^(${present[*]})\$")
  TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -L "$label"
fi

stage "fuzz targets"
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVQ_FUZZ=ON -DVQ_TESTS=OFF >/dev/null
ninja -C build-fuzz -j "$jobs"
for src in core/fuzz/*_fuzz.cpp; do
  [ -f "$src" ] || continue
  name=$(basename "$src" .cpp)
  corpus=$(mktemp -d)
  seeds="core/fuzz/seeds/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzzing $name for ${fuzz_secs}s"
  "./build-fuzz/$name" -max_total_time="$fuzz_secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  rm -rf "$corpus"
done

stage "all tests passed"
