#!/usr/bin/env bash
# The whole benchmark on both architectures: builds what it needs, runs every part, prints the
# Markdown tables and writes them to bench/RESULTS.md. Needs root (mounts, drop_caches, inotify
# limits), fio and inotifywait. `bench/run.sh --smoke` runs every part with tiny counts and
# writes no results file.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/parts.sh
source bench/parts.sh
if [ "$(id -u)" != 0 ]; then
  echo "bench/run.sh: needs root (mounts, drop_caches, inotify limits)" >&2
  exit 1
fi
mode=full
size=()
mount_size=(once)
rounds=3
if [ "${1:-}" = --smoke ]; then
  mode=smoke
  size=(smoke)
  mount_size=(smoke)
  rounds=1
fi

# The log of a part's standard error on the current architecture.
log_of() { echo "build/$arch/bench/$(echo "$1" | tr -s ' -' '-').log"; }
# run PART SIZE...: one run of a part on the current architecture, its results added to the
# architecture's results file and its standard error to the part's log.
run() {
  echo "== $arch: $*" >&2
  # shellcheck disable=SC2086  # the part is a command and its arguments
  "$bench" $1 "${@:2}" >>"$out" 2>>"$(log_of "$1")"
}

results=()
for arch in x86_64 i386; do
  cmake --preset "$arch" -DHALVEX_BENCH=ON >/dev/null
  cmake --build --preset "$arch" --target halvex-bench >&2
  bench=build/$arch/bench/halvex-bench
  out=build/$arch/bench/results-$mode.tsv
  java=$(sed -n 's/^Java_JAVA_EXECUTABLE:[A-Z]*=//p' "build/$arch/CMakeCache.txt")
  {
    printf 'note\tmachine\t%s, %s CPUs, Linux %s, %s\n' \
      "$(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)" "$(nproc)" "$(uname -r)" \
      "$("$java" -version 2>&1 | head -1)"
    printf 'note\tcommit\t%s, %s\n' "$(git rev-parse --short HEAD)" "$(date -u '+%Y-%m-%d %H:%M UTC')"
  } >"$out"
  for part in "${parts[@]}" "${mount_parts[@]}"; do
    rm -f "$(log_of "$part")"
  done
  for part in "${parts[@]}"; do
    run "$part" "${size[@]}"
  done
  for ((round = 1; round <= rounds; ++round)); do
    for part in "${mount_parts[@]}"; do
      run "$part" "${mount_size[@]}"
    done
  done
  # What a part printed besides its results (libfuse's complaints, say) goes in the notes.
  for part in "${parts[@]}" "${mount_parts[@]}"; do
    log=$(log_of "$part")
    if [ -s "$log" ]; then
      printf 'note\tstderr of %s\t%s lines, most often: %s\n' "$part" "$(wc -l <"$log")" \
        "$(sort "$log" | uniq -c | sort -rn | head -1 | sed 's/^ *[0-9]* //')" >>"$out"
    fi
  done
  results+=("$arch=$out")
done

if [ "$mode" = full ]; then
  python3 bench/report.py --out bench/RESULTS.md "${results[@]}"
else
  python3 bench/report.py "${results[@]}"
fi
