#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs the main job: the bridge
# library started through its C interface, with the phone simulator driving it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPADWIRE_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
exec build-release/tools/phonesim/kavora-demo "$@"
