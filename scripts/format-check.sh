#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it (.clang-format at the
# root); prints each difference as a unified diff and their number.
set -euo pipefail
cd "$(dirname "$0")/.."
differences=0
while IFS= read -r file; do
  diff=$(clang-format "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" -) || {
    printf '%s\n' "$diff"
    differences=$((differences + $(grep -c '^@@' <<<"$diff")))
  }
done < <(git ls-files '*.cpp' '*.h')
if [ "$differences" -ne 0 ]; then
  echo "clang-format: $differences differences" >&2
  exit 1
fi
