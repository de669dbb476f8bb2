#!/usr/bin/env bash
# Installs what building and running the demo needs (nothing of the test tools), builds the
# demo alone (preset `demo`: no tests, benchmarks or example) and starts its window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh run
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)"
exec build/demo/demo/dsdemo
