#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: the engine tests as they
# are, under AddressSanitizer + UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; the Node module's tests (node --test) with the plain build,
# whose folder "build" holds the addon that require('quorlen') loads, and with
# the ASan+UBSan build's addon in a node with the sanitizer runtimes preloaded
# (tests/module/CMakeLists.txt registers them for both builds).
# QUORLEN_TEST_BUILDS picks a subset ("plain asan tsan").
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
builds=${QUORLEN_TEST_BUILDS:-plain asan tsan}

run_build() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name build"
  cmake -S . -B "$dir" -DQUORLEN_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

for b in $builds; do
  case $b in
    plain) run_build plain build ;;
    asan) run_build "ASan+UBSan" build-asan -DQUORLEN_SANITIZE=ON ;;
    tsan) run_build TSan build-tsan -DQUORLEN_TSAN=ON ;;
    *) echo "unknown build '$b'" >&2; exit 2 ;;
  esac
done
echo "=== all tests passed"
