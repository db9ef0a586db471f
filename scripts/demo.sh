#!/usr/bin/env bash
# Sets up every dependency, builds the library and runs the demo: the voice agent by default
# (three spoken turns on tiny generated models, reply WAVs in voice_agent_out/, a latency table),
# or with --text first the text agent. Every other argument goes to the demo program.
set -euo pipefail
cd "$(dirname "$0")/.."
target=velkara_voice_agent
if [[ "${1:-}" == "--text" ]]; then
  target=velkara_demo
  shift
fi
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}" --target "$target"
exec "build/default/examples/$target" "$@"
