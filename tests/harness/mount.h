// Real mounts for tests: temporary directories, the mount table, and a mount that is always
// taken down again.
#pragma once

#include <string>

#include "mount_table.h"

namespace halvex_test {

// A fresh directory under /tmp, removed (with what is left inside) when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "halvex");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The source column of /proc/self/mounts for `mountpoint`, or "" when nothing is mounted there.
std::string mount_source(const std::string& mountpoint);

// Waits up to `seconds` for `mountpoint` to show (or, with `mounted` false, to go).
using halvex_kit::wait_for_mount;

// Lazily detaches whatever is mounted at `mountpoint`; harmless when nothing is.
void force_unmount(const std::string& mountpoint);

// Mounts through the Java host's HalvexFUSE.mount and waits for the mount table to show it;
// on scope exit the mount is detached in every case.
class ScopedMount {
 public:
  explicit ScopedMount(const std::string& mountpoint);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool up() const { return up_; }
  int mount_result() const { return rc_; }
  // HalvexFUSE.unmount; the destructor then only cleans up.
  int unmount();
  std::string operator/(const std::string& name) const { return mountpoint_ + "/" + name; }

 private:
  std::string mountpoint_;
  int rc_ = -1;
  bool up_ = false;
  bool unmounted_ = false;
};

// HalvexFUSE.mount and HalvexFUSE.unmount through the host class.
int java_mount(const std::string& mountpoint);
int java_unmount();

// Runs a shell command; its exit status.
int sh(const std::string& command);
// Runs a shell command; its standard output.
std::string sh_output(const std::string& command);

}  // namespace halvex_test
