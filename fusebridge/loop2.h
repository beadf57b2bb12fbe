// libfuse 2's main with a multi-threaded loop of the bridge's own, which differs from libfuse's
// in one number: how many idle workers it keeps. libfuse 2's loop ends a worker as soon as more
// than ten are idle, and starts a new one whenever none is, so that under more than ten requests
// at once workers end and start all the time. A worker that stays attached to the VM pays for
// that at both ends (the VM makes and tears down a thread of its own and maps and unmaps its
// guard pages); at 16 concurrent stats that was one new worker every four requests.
#pragma once

#include <fuse.h>

#include <cstddef>

namespace halvex {

// As fuse_main_real: parses `argv` (which must not ask for -s), mounts, installs libfuse's signal
// handlers, serves until the unmount and tears down; 0 after a mount that was served and
// unmounted, 1 when a step failed. The loop keeps up to `idle_workers` idle workers.
int main_keeping_workers(int argc, char* argv[], const struct fuse_operations* operations,
                         size_t size, void* user_data, int idle_workers);

}  // namespace halvex
