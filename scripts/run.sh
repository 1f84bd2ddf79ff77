#!/usr/bin/env bash
# Installs what the project needs, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build vexa-qor
exec ./build/vexa-qor "$@"
