#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs every target for SECONDS seconds,
# starting from the seeds in fuzz/corpus. Usage:
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (default: 20 seconds, all)
# New inputs go to build-fuzz/corpus/<target>, crashes, hangs and memory
# blow-ups to build-fuzz/artifacts/<target>/. Exits 1 when a target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
all=(fuzz_csv fuzz_block fuzz_type_string fuzz_convert fuzz_config fuzz_lob fuzz_page fuzz_worker)
[[ $# -gt 0 ]] && targets=("$@") || targets=("${all[@]}")

build=build-fuzz
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_PROJECT_INCLUDE="$PWD/fuzz/fuzz.cmake" -DPLANK_BENCH=OFF >/dev/null
fi
ninja -C "$build" -j2 "${targets[@]}" >/dev/null

failed=()
for t in "${targets[@]}"; do
  seeds=fuzz/corpus/${t#fuzz_}
  work=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$work" "$artifacts"
  log=$build/artifacts/$t.log
  echo "== $t: ${seconds}s"
  # -timeout: one input may take at most 10 s; the outer timeout bounds a run
  # whose own handlers hang.
  if timeout -k 10 $((seconds + 120)) "$build/fuzz/$t" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2560 -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)|^Done" "$log" | tr '\n' ' '
    echo
  else
    echo "$t FAILED; see $log"
    grep -E "ERROR|SUMMARY|check failed|runtime error" "$log" | head -5 || true
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failing targets: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
