#!/usr/bin/env bash
# Soaks the folder watcher: the model-checked random test on both architectures at once, for
# MINUTES each (default 10), with lost events injected when --overflow is given. Needs root
# (the inotify queue limit) and both architectures built. Prints each run's summary line; exits
# non-zero when a seed diverged. The first seed comes from the clock unless SEED is set.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
overflow=0
[ "${2:-}" = --overflow ] && overflow=1
seed=${SEED:-$(date +%s)}
status=0
pids=()
for arch in x86_64 i386; do
  HALVEX_SOAK_MINUTES=$minutes HALVEX_SOAK_SEED=$seed HALVEX_SOAK_OVERFLOW=$overflow \
    "build/$arch/tests/folderwatch/folderwatch_soak" \
    >"build/$arch/soak-watch.log" 2>&1 &
  pids+=($!)
done
for i in 0 1; do
  wait "${pids[$i]}" || status=1
done
for arch in x86_64 i386; do
  echo "$arch: $(grep -E '^soak:' "build/$arch/soak-watch.log" || echo 'no summary')"
  grep -E 'seed [0-9]+ \(replay' "build/$arch/soak-watch.log" | sort -u || true
done
exit $status
