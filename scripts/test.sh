#!/usr/bin/env bash
# Sets up every dependency, then builds and runs the whole test suite three times: a normal build,
# AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer over the tests labelled "tsan".
# Before them it checks the folders' layer order and builds the example hosts
# without the tests (preset no-tests: nothing of tests/ may be needed to build them).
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
  cmake --preset "$preset" >/dev/null
  if [ "$preset" = no-tests ]; then
    # Only the example hosts (and what they link): there is nothing to test here.
    cmake --build --preset "$preset" -j "$JOBS" --target velkara_demo velkara_voice_agent
    continue
  elif [ "$preset" = tsan ]; then
    # The ThreadSanitizer pass runs only the tests labelled "tsan": build just those.
    mapfile -t targets < <(ctest --preset tsan -N | sed -n 's/^ *Test *#[0-9]*: *//p')
    cmake --build --preset "$preset" -j "$JOBS" --target "${targets[@]}"
  else
    cmake --build --preset "$preset" -j "$JOBS"
  fi
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$JOBS"
done
