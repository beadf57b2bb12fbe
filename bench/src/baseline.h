// The native in-memory filesystem that the bridge is compared with: plain C++, no JVM, mounted
// with the bridge's option set.
#pragma once

#include <string>

struct fuse_operations;

namespace halvex_bench {

// Runs libfuse's loop on `mountpoint` with the bridge's arguments (foreground, multi-threaded,
// attr_timeout=60, sync_read, no big_writes; only the fsname is `name`) until it is unmounted.
void serve(const std::string& mountpoint, const std::string& name, const fuse_operations& ops);

// Starts the filesystem's FUSE loop on `mountpoint` on a thread of its own and waits until the
// mount shows; false when it did not come up.
bool mount_baseline(const std::string& mountpoint);

// Detaches the filesystem and waits for its FUSE loop to end.
void unmount_baseline(const std::string& mountpoint);

}  // namespace halvex_bench
