# shellcheck shell=bash
# The parts of the benchmark in the order bench/run.sh and bench/smoke.sh run them: each is a
# halvex-bench command line without its size. Sourced by both.
# shellcheck disable=SC2034  # used by the scripts that source this file
parts=(
  cost
  memory
  "fs tmpfs"
  "fs native"
  "fs native --big-writes"
  "fs bridge"
  "fs bridge --attach worker"
  "fs bridge --attach worker --big-writes"
  watch
)
