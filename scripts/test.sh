#!/usr/bin/env bash
# Sets up every dependency, then builds and runs the whole test suite three times: a normal build,
# AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer over the tests labelled "tsan".
# Before them it checks the folders' layer order and builds the example hosts without the tests
# (no-tests: nothing of tests/ may be needed to build them). That check runs in the default pass's
# folder with the tests switched off, so the default pass that follows reuses its objects: the
# library compiles once for both.
# Usage: scripts/test.sh [preset ...]   (default: no-tests default asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export GGML_NO_BACKTRACE=1
JOBS=${JOBS:-$(nproc)}
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(no-tests default asan tsan)

echo "=== layer order"
python3 scripts/check_layers.py

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  if [ "$preset" = no-tests ]; then
    # Only the example hosts (and what they link): there is nothing to test here.
    cmake --preset default -DVELKARA_BUILD_TESTS=OFF -DVELKARA_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build --preset default -j "$JOBS" --target velkara_demo velkara_voice_agent
    # Switched back on at once: a later plain `cmake --preset default` keeps the cached choice.
    cmake --preset default -DVELKARA_BUILD_TESTS=ON -DVELKARA_BUILD_BENCHMARKS=ON >/dev/null
    continue
  fi
  cmake --preset "$preset" -DVELKARA_BUILD_TESTS=ON >/dev/null
  if [ "$preset" = tsan ]; then
    # The ThreadSanitizer pass runs only the tests labelled "tsan": build just those.
    mapfile -t targets < <(ctest --preset tsan -N | sed -n 's/^ *Test *#[0-9]*: *//p')
    cmake --build --preset "$preset" -j "$JOBS" --target "${targets[@]}"
  else
    cmake --build --preset "$preset" -j "$JOBS"
  fi
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$JOBS"
done
