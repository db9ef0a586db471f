#!/usr/bin/env bash
# Measures the cold cost of the test build. For each preset (default: no-tests default asan tsan)
# it builds a fresh build folder as scripts/test.sh builds it (tsan: only the tests labelled "tsan";
# no-tests: only the demo, in the default pass's folder, which the default pass then builds on when it
# follows) with the compiler cache off, and prints the user + system CPU seconds and
# the wall seconds of the build, and the ten costliest targets by summed compile and link time from
# .ninja_log. Nothing is run. A failing step does not stop the build (ninja -k 0): its cost is
# counted and it is reported.
# Usage: scripts/measure_build.sh [preset ...]   (JOBS=n sets the parallelism, default 4)
# Run it on an otherwise idle machine: the wall times, and to a lesser degree the CPU times, grow
# with the load.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DISABLE=1 CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true GGML_NO_BACKTRACE=1
JOBS=${JOBS:-4}
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(no-tests default asan tsan)
previous=
for preset in "${presets[@]}"; do
  folder=$preset
  if [ "$preset" = no-tests ]; then
    folder=default
    rm -rf build/default
    cmake --preset default -DVELKARA_BUILD_TESTS=OFF -DVELKARA_BUILD_BENCHMARKS=OFF >/dev/null
  else
    [ "$preset" = default ] && [ "$previous" = no-tests ] || rm -rf "build/$preset"
    extra=()
    [ "$preset" = default ] && extra=(-DVELKARA_BUILD_BENCHMARKS=ON)
    cmake --preset "$preset" -DVELKARA_BUILD_TESTS=ON "${extra[@]}" >/dev/null
  fi
  previous=$preset
  targets=()
  if [ "$preset" = tsan ]; then
    mapfile -t targets < <(ctest --preset tsan -N | sed -n 's/^ *Test *#[0-9]*: *//p')
    targets=(--target "${targets[@]}")
  elif [ "$preset" = no-tests ]; then
    targets=(--target velkara_demo velkara_voice_agent)
  fi
  times=$(mktemp)
  /usr/bin/time -f "%U %S %e" -o "$times" cmake --build "build/$folder" -j "$JOBS" "${targets[@]}" \
    -- -k 0 >"build/$folder/measure_build_$preset.log" ||
    echo "$preset: some steps failed (see build/$folder/measure_build_$preset.log)"
  read -r user sys wall <"$times"
  rm -f "$times"
  units=$(grep -c ' -c ' <(ninja -C "build/$folder" -t commands "${targets[@]:1}" 2>/dev/null) || true)
  awk -v p="$preset" -v u="$user" -v s="$sys" -v w="$wall" -v n="$units" 'BEGIN {
    printf "%s: %.0f CPU s (user %.0f + system %.0f), %.0f s wall, %s compile commands\n",
           p, u + s, u, s, w, n }'
  # .ninja_log: start, end (ms), mtime, output, hash. Summed per target (the CMakeFiles/<target>.dir
  # of an object; the output itself for a link). After no-tests, the default pass's log also holds
  # the steps no-tests built.
  awk -F'\t' '!/^#/ {
      t = $4; if (match(t, /CMakeFiles\/[^\/]+\.dir\//)) t = substr(t, RSTART + 11, RLENGTH - 16);
      sum[t] += ($2 - $1) / 1000 }
    END { for (t in sum) printf "%10.0f s  %s\n", sum[t], t }' "build/$folder/.ninja_log" |
    sort -rn | awk 'NR <= 10'  # Not head: under pipefail, sort killed by its closed pipe ends the script.
done
