#!/usr/bin/env bash
# Builds the unit tests and the server with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan and runs the unit tests and the
# integration tests against that binary. Any sanitizer report fails the run,
# including one from a server process the tests stopped without looking at
# its output: every report is also written to build-asan/sanitizer-logs/.
#   scripts/run-sanitized.sh            # all of it
#   scripts/run-sanitized.sh -k load_fault   # pytest arguments for the integration tests
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${ASAN_BUILD:-build-asan}
JOBS=${JOBS:-2}

# -O1 and line tables only: the sanitizers need no more, and the build of
# the Beast-heavy sources is much faster than with full debug information.
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
    -DPELMOR_SANITIZE=ON >/dev/null || exit 1
fi
if ! ninja -C "$BUILD" -j"$JOBS" >"$BUILD/sanitized-build.log" 2>&1; then
  tail -40 "$BUILD/sanitized-build.log"
  echo "sanitizer build failed"
  exit 1
fi

logs="$PWD/$BUILD/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"

failed=()
if ! ctest --test-dir "$BUILD" --output-on-failure; then failed+=("unit tests"); fi
# The idle-CPU figure means nothing for an instrumented binary, and a
# shorter load run is enough to put the engine's threads under the
# sanitizers (the plain integration run has the full 60 seconds).
if compgen -G "tests/integration/*.test.py" >/dev/null; then
  if ! env PELMOR_BIN="$PWD/$BUILD/pelmor" LOAD_SECONDS="${LOAD_SECONDS:-20}" /usr/bin/python3 -m pytest -q \
      tests/integration --deselect discovery_multihost.test.py::test_idle_server_uses_little_cpu "$@"; then
    failed+=("integration tests")
  fi
fi

if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports:"
  for f in "$logs"/*; do
    echo "--- $f"
    head -60 "$f"
  done
  failed+=("sanitizer reports")
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED under sanitizers: ${failed[*]}"
  exit 1
fi
echo "unit and integration tests pass under ASan and UBSan"
