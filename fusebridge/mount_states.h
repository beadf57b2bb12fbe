// The state of each mount thread, by mount point: starting, serving (libfuse called init, so the
// kernel's mount is up), or ended with the mount loop's result. A host learns from it whether
// libfuse refused its mount and when a mount it made has ended, without waiting on the mount
// table. The table is bounded: ended entries make room for new ones, oldest first.
#pragma once

#include <jni.h>

#include "com_halvex_fuse_HalvexFUSE.h"

namespace halvex {

// What HalvexFUSE.mountState answers; an ended thread whose loop failed without serving answers
// kStateRefused + the loop's result.
constexpr jint kStateUnknown = com_halvex_fuse_HalvexFUSE_MOUNT_UNKNOWN;
constexpr jint kStateStarting = com_halvex_fuse_HalvexFUSE_MOUNT_STARTING;
constexpr jint kStateServing = com_halvex_fuse_HalvexFUSE_MOUNT_SERVING;
constexpr jint kStateUnmounted = com_halvex_fuse_HalvexFUSE_MOUNT_UNMOUNTED;
constexpr jint kStateRefused = com_halvex_fuse_HalvexFUSE_MOUNT_REFUSED;

// A new entry, starting, for a mount thread at `mountpoint`: its id, or -1 when every entry
// belongs to a thread that still runs (the mount then goes unrecorded).
int state_begin(const char* mountpoint);
// The thread of entry `id` (-1: none) serves, or ended with `result`, or never started.
void state_serving(int id);
void state_ended(int id, int result);
void state_forget(int id);

// The state of the newest mount thread at `mountpoint`, as HalvexFUSE.mountState answers it.
jint state_of(const char* mountpoint);

}  // namespace halvex
