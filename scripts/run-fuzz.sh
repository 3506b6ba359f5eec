#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/*.fuzz.cpp) with clang, ASan and
# UBSan in build-fuzz and runs each on its seed corpus for FUZZ_SECONDS
# (default 30), two at a time. Fails when a target crashes, leaks, hits
# undefined behaviour or does not build. New inputs go to a scratch folder;
# a crashing input is kept in build-fuzz/crashes/ and its name printed.
#   scripts/run-fuzz.sh                 # all targets, 30 s each
#   FUZZ_SECONDS=600 scripts/run-fuzz.sh http_request_head config_yaml
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-30}
PARALLEL=${FUZZ_PARALLEL:-2}

cxx=${CXX:-$(command -v clang++-16 || command -v clang++)}
cc=${CC:-$(command -v clang-16 || command -v clang)}
if [ ! -f "$BUILD/build.ninja" ]; then
  CXX=$cxx CC=$cc cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMOR_FUZZ=ON \
    "-DCMAKE_CXX_FLAGS=-fsanitize=undefined -fno-sanitize-recover=undefined" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=undefined" >/dev/null || exit 1
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in tests/fuzz/*.fuzz.cpp; do
    n=$(basename "$f" .fuzz.cpp)
    targets+=("$n")
  done
fi

build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
if ! ninja -C "$BUILD" -j2 "${build_targets[@]}" >"$BUILD/fuzz-build.log" 2>&1; then
  tail -40 "$BUILD/fuzz-build.log"
  echo "fuzz targets did not build"
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$BUILD/crashes"

# One run; its log and exit status land in the scratch folder.
run_one() {
  local t=$1
  mkdir -p "$scratch/$t/corpus"
  UBSAN_OPTIONS=print_stacktrace=1 "$BUILD/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$BUILD/crashes/${t}-" \
    "$scratch/$t/corpus" "tests/fuzz/corpus/$t" >"$scratch/$t/log" 2>&1
  echo $? >"$scratch/$t/status"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do wait -n; done
  run_one "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  status=$(cat "$scratch/$t/status" 2>/dev/null || echo 1)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$t/log" | grep -o '[0-9]*$')
  if [ "$status" = 0 ]; then
    echo "fuzz_$t: ok, ${runs:-?} runs in ${SECONDS_EACH} s"
  else
    echo "fuzz_$t: FAILED (exit $status)"
    grep -E 'ERROR:|SUMMARY:|check failed|runtime error|Test unit written' "$scratch/$t/log" | head -20
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
