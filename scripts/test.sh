#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test: the unit and component
# suites under the optimised build, AddressSanitizer+UBSan and ThreadSanitizer, the components
# installed and used from outside the tree, a bounded fuzz run of the wave reader, the
# end-to-end test on a real display and sound server, and a 20-second real-time soak of the
# sound components (last: what it finds does not keep the other checks from running).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

jobs=$(nproc)
for preset in default asan tsan; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: tests"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== consumer: install, find_package, add_subdirectory, pkg-config; the example's sound checked"
bash tests/consumer/run.sh build/default

echo "=== fuzz: wave reader"
bash src/soundparts/wave/fuzz/run.sh build/fuzz

echo "=== end to end"
bash e2e/run.sh build/default
bash e2e/run.sh build/asan --short

echo "=== soak: 20 s in real time on SDL's disk driver"
build/default/bench/soak_components --seconds 20
