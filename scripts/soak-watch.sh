#!/usr/bin/env bash
# Soaks the folder watcher: the model-checked random test on both architectures, with 4 and with 8
# worker processes, and with the host model taking the narrow rescan requests as such and as
# whole-folder rescans: all of these at once, for MINUTES each (default 10), with lost events
# injected when --overflow is given. WORKERS and FORMS narrow the set ("4", "whole"). Needs root
# (the inotify queue limit) and both architectures built. Prints each run's summary lines,
# rescans by cause among them; exits non-zero when a seed diverged. The first seed comes from the
# clock unless SEED is set.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
overflow=0
[ "${2:-}" = --overflow ] && overflow=1
seed=${SEED:-$(date +%s)}
status=0
runs=()
pids=()
for arch in x86_64 i386; do
  for workers in ${WORKERS:-4 8}; do
    for form in ${FORMS:-narrow whole}; do
      log="build/$arch/soak-watch-$workers-$form.log"
      HALVEX_SOAK_MINUTES=$minutes HALVEX_SOAK_SECONDS=2 HALVEX_SOAK_SEED=$seed \
        HALVEX_SOAK_OVERFLOW=$overflow HALVEX_SOAK_WORKERS=$workers HALVEX_SOAK_FORM=$form \
        "build/$arch/tests/folderwatch/folderwatch_soak" >"$log" 2>&1 &
      pids+=($!)
      runs+=("$arch, $workers processes, $form form:$log")
    done
  done
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
for run in "${runs[@]}"; do
  log=${run#*:}
  echo "${run%%:*}"
  grep -E '^soak:' "$log" | sed 's/^/  /' || echo '  no summary'
  grep -E 'seed [0-9]+ \(replay' "$log" | sort -u || true
done
exit $status
