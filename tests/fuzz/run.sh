#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs one for a while on its seed
# corpus; new inputs it finds go to a scratch folder, not into the tree.
#   tests/fuzz/run.sh parse_range 120
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:?usage: run.sh <target> [seconds]}
seconds=${2:-30}
build=${FUZZ_BUILD:-build-fuzz}
cxx=${CXX:-$(command -v clang++-16 || command -v clang++)}
if [ ! -f "$build/build.ninja" ]; then
  CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMOR_FUZZ=ON >/dev/null
fi
ninja -C "$build" -j2 "fuzz_$target"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/" \
  "$scratch" "tests/fuzz/corpus/$target"
