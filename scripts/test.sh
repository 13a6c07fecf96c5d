#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests and the
# end-to-end tests that start a throwaway PostgreSQL 15 cluster. Then the
# same again under sanitizers: the load pipeline under ThreadSanitizer, a
# brief run of every fuzz target, and all tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (last, so its summary closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j2

# Every race the pipeline could have shows up in these: the page generator's
# channels and writer, the large-object writer, and the plank binary loading
# (also while its writer fails, in the fault tests).
echo "== ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLANK_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -g" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
tsan_tests=(src/page_generator/page_generator_test src/page_generator/lob_test tests/cli_e2e_test tests/fault_test)
ninja -C build-tsan plank "${tsan_tests[@]##*/}"
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/$t" --gtest_brief=1
done

echo "== fuzz targets"
bash scripts/fuzz.sh 20

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLANK_SANITIZE=ON -DPLANK_BENCH=OFF >/dev/null
ninja -C build-asan
ASAN_OPTIONS="detect_leaks=1 abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build-asan --output-on-failure -j2
