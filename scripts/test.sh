#!/usr/bin/env bash
# Checks the C++ layout, builds and tests both architectures (with the benchmarks, whose short
# run bench_smoke is a test), then runs the native suites under AddressSanitizer and
# UndefinedBehaviorSanitizer. Installs what is missing first. CTest runs the suites in parallel,
# as many at once as the machine has cores (CTEST_PARALLEL_LEVEL says otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export HALVEX_DEPS_CHECKED=1
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
scripts/format-check.sh
for arch in x86_64 i386; do
  echo "=== $arch ==="
  cmake --preset "$arch" -DHALVEX_BENCH=ON >/dev/null
  cmake --build --preset "$arch"
  ctest --preset "$arch"
done
scripts/sanitize.sh
