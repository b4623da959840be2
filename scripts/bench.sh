#!/usr/bin/env bash
# Installs the benchmark peers, builds the benchmarks (Release) and runs each one.
# Usage: scripts/bench.sh [benchmark-name-regex]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" bench
dir="$top/build/bench"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVEXO_BENCH=ON \
  -DVEXO_DEPS_DIR="${VEXO_DEPS:-$top/build/deps}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
for b in "$dir"/bench/*_bench; do
  case $(basename "$b") in ${1:-*}) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b"
done
