// The native in-memory filesystem that the bridge is compared with: plain C++, no JVM, mounted
// with the bridge's option set.
#pragma once

#include <string>

struct fuse_operations;

namespace halvex_bench {

// Runs libfuse's loop on `mountpoint` with the bridge's arguments (foreground, multi-threaded,
// attr_timeout=60, sync_read; only the fsname is `name`) until it is unmounted, or until SIGINT,
// SIGTERM or SIGHUP when it runs on the main thread. `big_writes` adds big_writes and
// max_write=131072, the options of the bridge's big-writes setting. libfuse's exit status.
int serve(const std::string& mountpoint, const std::string& name, const fuse_operations& ops,
          bool big_writes);

// Serves an empty in-memory filesystem on `mountpoint` on the calling thread until a signal ends
// it, then unmounts; libfuse's exit status. `fuse` 3 serves it with libfuse 3 (the module
// halvex-baseline3) as the libfuse 3 bridge is served: its options asked for in init (reads one
// at a time, no readdirplus, requests of up to 128 KiB with or without `big_writes`, as the
// bridge asks of libfuse 3), a listing given with offsets.
int serve_baseline(const std::string& mountpoint, bool big_writes, int fuse);

// Starts the filesystem's FUSE loop on `mountpoint` on a thread of its own and waits until the
// mount shows; false when it did not come up.
bool mount_baseline(const std::string& mountpoint, bool big_writes, int fuse);

// Detaches the filesystem and waits for its FUSE loop to end.
void unmount_baseline(const std::string& mountpoint);

}  // namespace halvex_bench
