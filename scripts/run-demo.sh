#!/usr/bin/env bash
# Installs what is missing, builds the optimised preset and starts the demo window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target dsdemo
exec build/default/demo/dsdemo
