// The filesystem bridge's exported interface: the mount record, the operations table, the mount
// thread's body and unmount.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 26
#endif

#include <fuse.h>
#include <jni.h>

#include "util.h"

extern "C" {

// The bridge's one process-wide record. Its settings (jvm, attach_workers, big_writes) are the
// newest mount's: each mount serves with its own, and these are for a call of the table outside
// every mount (and a mount started with halvexfs_mount).
struct halvexfs_context {
  JavaVM* jvm;          // the host's VM; every operation attaches to it
  char* mountpoint;     // heap copy of the newest mount point, owned here
  bool mounted;         // a mount thread has started since the last successful unmount
  bool attach_workers;  // worker threads stay attached between requests (else per request)
  bool big_writes;      // the mount takes writes of up to 128 KiB in one request
};

HALVEX_EXPORT extern struct halvexfs_context halvexfs_ctx;
HALVEX_EXPORT extern struct fuse_operations halvex_oper;

// Mount-thread body: runs the FUSE loop on `path` with the record's settings.
HALVEX_EXPORT void* halvexfs_mount(void* path);
// -1 when nothing is mounted, 0 once fusermount has run, -errno when it could not be started.
HALVEX_EXPORT int halvexfs_unmount(void);

}  // extern "C"

namespace halvex {
struct MountSettings;
// The file system name (libfuse's fsname) of a mount whose host names none.
constexpr const char* kDefaultFsName = "Tessaline";
// Starts a mount thread that serves `mountpoint` under the name `fs_name` with `settings`; 0, or
// -errno (-ENOMEM, or pthread_create's error) when none was started.
int start_mount_thread(const char* mountpoint, const char* fs_name, const MountSettings& settings);
}  // namespace halvex
