# shellcheck shell=bash
# The parts of the benchmark, each a halvex-bench command line without its size, in the order
# bench/run.sh and bench/smoke.sh run them. Sourced by both.
# shellcheck disable=SC2034  # used by the scripts that source this file
parts=(cost memory watch)
# The mount workloads, whose figures are compared across parts: a full run interleaves their
# rounds (one round per process, each part in turn), so that a slow spell of the shared machine
# falls on every target alike rather than on the ones that happened to run during it.
mount_parts=(
  "fs tmpfs"
  "fs native"
  "fs native --big-writes"
  "fs native --fuse 3"
  "fs native --big-writes --fuse 3"
  "fs bridge"
  "fs bridge --attach worker"
  "fs bridge --attach worker --big-writes"
  "fs bridge --fuse 3"
  "fs bridge --attach worker --big-writes --fuse 3"
)
