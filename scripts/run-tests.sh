#!/usr/bin/env bash
# Runs the whole test suite of a build folder with ctest.
set -euo pipefail
build_dir="${1:?build folder}"
shift || true
cd "$build_dir"
exec ctest --output-on-failure -j"$(nproc)" "$@"
