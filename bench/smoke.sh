#!/usr/bin/env bash
# CTest's short run of every benchmark part with tiny counts: each part must finish and print
# results, and no file workload may see a failed call. Figures are not judged.
set -euo pipefail
bench=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# shellcheck source=bench/parts.sh
source "$(dirname "$0")/parts.sh"
for part in "${parts[@]}" "${mount_parts[@]}"; do
  # shellcheck disable=SC2086  # the part is a command and its arguments
  "$bench" $part smoke >"$out"
  if ! grep -q $'\t' "$out"; then
    echo "halvex-bench $part printed no results" >&2
    exit 1
  fi
  if grep -E $'^fs\\.[a-z0-9-]+\\.failures\t' "$out" | grep -qv $'\t0$'; then
    echo "halvex-bench $part: failed calls" >&2
    cat "$out" >&2
    exit 1
  fi
done
