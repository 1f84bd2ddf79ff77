#!/usr/bin/env bash
# Installs what the project needs, then builds and runs every test:
#   1. a normal build (with the benchmarks compiled, not run) and all tests,
#      then the page's tests in Chromium;
#   2. all tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the threaded copy and verify tests and the shell's job and command
#      tests under ThreadSanitizer;
#   4. each fuzz target for a short while (clang, libFuzzer);
#   5. the window's Debian package, built with cpack and checked.
# The window's tests (label window_test) run the real program under Xvfb in
# stages 1 and 2 and skip with a message only when Xvfb cannot start.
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

stage "page tests in Chromium"
./scripts/page-tests.sh

stage "build under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=address >/dev/null
ninja -C build-asan -j "$jobs"
stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The real window's whole-day and keyboard runs go in the normal build only:
# under the sanitizers the window and its web view are too slow for their limits.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan -E '^(day_test|hands_test)$'

stage "build under ThreadSanitizer"
tsan_tests=(copy_test verify_phase_test offload_test verify_test commands_test jobs_test async_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_SANITIZE=thread >/dev/null
present=()
for t in "${tsan_tests[@]}"; do
  [ -f "core/tests/$t.cpp" ] || [ -f "shell/tests/$t.cpp" ] && present+=("$t")
done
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

stage "the Debian package"
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/vexa-qor_*.deb)
dpkg-deb --info "$deb"
contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/vexa-qor ./usr/share/applications/vexa-qor.desktop \
         ./usr/share/icons/hicolor/32x32/apps/vexa-qor.png \
         ./usr/share/icons/hicolor/128x128/apps/vexa-qor.png \
         ./usr/share/icons/hicolor/256x256/apps/vexa-qor.png; do
  grep -q " $f\$" <<<"$contents" || { echo "the package lacks $f"; exit 1; }
done
for dep in libwebkit2gtk-4.1-0 libgtk-3-0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good ffmpeg; do
  dpkg-deb --field "$deb" Depends | grep -q "$dep" || { echo "the package does not depend on $dep"; exit 1; }
done
unpacked=$(mktemp -d)
dpkg-deb --extract "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/vexa-qor.desktop"
rm -rf "$unpacked"
echo "package ok: $deb"

stage "all tests passed"
