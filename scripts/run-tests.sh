#!/usr/bin/env bash
# Runs every test suite; exits non-zero when any fails.
# Expects `make build` to have run (the Makefile's test target does that).
set -uo pipefail
cd "$(dirname "$0")/.."

# The servers the tests start advertise and browse by multicast DNS on every
# interface. So that no test traffic leaves this machine, everything runs in
# a network namespace of its own that has only loopback (tests that need a
# LAN make further namespaces from inside it).
if [ -z "${PELMOR_TEST_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  ns="pelmor-tests-$$"
  if ip netns add "$ns" 2>/dev/null; then
    trap 'ip netns del "$ns" 2>/dev/null' EXIT
    ip netns exec "$ns" ip link set lo up
    ip netns exec "$ns" env PELMOR_TEST_NETNS="$ns" bash "$0" "$@"
    exit $?
  fi
  echo "warning: no network namespace could be made; tests run in the host's network" >&2
fi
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
run "web end-to-end tests" env PELMOR_BIN="$PWD/$BUILD/pelmor" npm --prefix web run --silent e2e
run "fuzz targets, 30 s each" bash scripts/run-fuzz.sh
run "unit and integration tests under ASan and UBSan" bash scripts/run-sanitized.sh

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test suites passed"
