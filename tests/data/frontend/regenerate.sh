#!/usr/bin/env bash
# Rebuilds the generator against the engine of a build (default: build/, made
# by ./run build) and rewrites golden_features.txt.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../../.." && pwd)
build=${1:-$top/build}
liblog=$(sed -n 's/^SONMIRA_LIBLOG:FILEPATH=//p' "$build/CMakeCache.txt")
g++ -std=c++20 -O2 -I"$top/src" -I"$top/tests" "$here/generate_golden_features.cc" \
  "$top/tests/frontend/reference_frontend_testing.cc" \
  "$build/src/sonmira/libsonmira_engine.a" "$build/libsonmira_kissfft_int16.a" \
  "$build/libsonmira_kissfft_float.a" "$liblog" -Wl,-rpath,"$(dirname "$liblog")" -lm \
  -o "$build/generate_golden_features"
"$build/generate_golden_features" > "$here/golden_features.txt"
echo "wrote $here/golden_features.txt"
