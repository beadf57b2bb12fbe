// Each mount's settings: the VM, the two speed settings and read-only, as the host chose them when
// it mounted. They
// stay with that mount, as libfuse's private data, so that a later mount with other settings
// does not change how an earlier one serves.
#pragma once

#include <jni.h>

namespace halvex {

class InodeNumbers;

struct MountSettings {
  JavaVM* jvm;           // the host's VM, which every request attaches to
  bool attach_workers;   // worker threads stay attached between requests (else per request)
  bool big_writes;       // the mount takes writes of up to 128 KiB in one request
  bool read_only;        // the kernel refuses every change (EROFS) before the host is asked
  InodeNumbers* inodes;  // the mount's inode numbers, owned by its mount thread; null outside
};

// libfuse's user data for one mount: its settings, and its entry in the state table
// (mount_states.h), -1 for none.
struct MountSession {
  MountSettings settings;
  int state_id;
};

// Shows `settings` in the exported record as the newest mount's.
void record_settings(const MountSettings& settings);
// The settings the exported record holds.
MountSettings recorded_settings();

// The settings of the mount whose request the calling thread serves. A call that is no mount's
// request (a host or a test calling the table directly) gets the record's.
MountSettings current_settings();

// The table's init and destroy: a mount's session begins with its MountSession as libfuse's user
// data, which init keeps as the session's private data (the mount now serves), and ends with
// destroy.
void* begin_session();
void end_session();

}  // namespace halvex
