#!/usr/bin/env bash
# Builds and tests both architectures, then runs the native suites under AddressSanitizer and
# UndefinedBehaviorSanitizer. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
for arch in x86_64 i386; do
  echo "=== $arch ==="
  cmake --preset "$arch" >/dev/null
  cmake --build --preset "$arch"
  ctest --preset "$arch"
done
scripts/sanitize.sh
