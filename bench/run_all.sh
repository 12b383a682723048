#!/usr/bin/env bash
# Runs every benchmark program built into <build>/bench/.
set -euo pipefail
build=$1
shift || true
found=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" "$@"
done
[ "$found" -eq 1 ] || echo "no benchmarks built yet"
