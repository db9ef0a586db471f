#!/usr/bin/env bash
# Sets up every dependency, builds the library and runs the demo agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}" --target velkara_demo
exec build/default/examples/velkara_demo "$@"
