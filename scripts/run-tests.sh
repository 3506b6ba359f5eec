#!/usr/bin/env bash
# Runs every test suite; exits non-zero when any fails.
# Expects `make build` to have run (the Makefile's test target does that).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
failed=()

run() {
  local name=$1; shift
  echo "=== $name"
  if "$@"; then echo "--- $name: ok"; else echo "--- $name: FAILED"; failed+=("$name"); fi
}

run "unit tests" ctest --test-dir "$BUILD" --output-on-failure
if [ -f web/package.json ]; then
  run "web unit tests" bash -c 'cd web && npx vitest run'
fi
if compgen -G "tests/integration/*.test.py" >/dev/null; then
  run "integration tests" env PELMOR_BIN="$PWD/$BUILD/pelmor" /usr/bin/python3 -m pytest -q tests/integration
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test suites passed"
