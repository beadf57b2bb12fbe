// The mount table and the filesystems that the workloads run on.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "mount_table.h"

namespace halvex_bench {

// Waits up to 10 s for `mountpoint` to show in the mount table (or, with `mounted` false, to go).
using halvex_kit::wait_for_mount;

// Detaches a FUSE mount lazily and waits until it has gone from the mount table.
void lazy_unmount(const std::string& mountpoint);

// What a workload runs on: the filesystem and the bridge's settings it is mounted with.
struct TargetConfig {
  // "tmpfs", "native" (the in-memory baseline) or "bridge" (the bridge served by the host's
  // memory store).
  std::string fs;
  // The bridge's attachment of worker threads, its halvex.fuse.attach: "request" or "worker".
  std::string attach = "request";
  // big_writes and max_write=131072 on the native baseline; halvex.fuse.bigWrites on the bridge.
  bool big_writes = false;
  // The libfuse the bridge or the baseline is built against, 2 or 3 (libfusebridge3.so in place
  // of libfusebridge.so, the module halvex-baseline3 in place of the baseline linked here).
  int fuse = 2;

  // False for a configuration that does not exist: an unknown filesystem or attach mode, an
  // attach mode other than "request" on tmpfs or the baseline, big writes or libfuse 3 on tmpfs.
  bool valid() const;
  // The name in result keys: the filesystem ("bridge3", "native3" with libfuse 3), then "-worker"
  // and "-bigwrites" where they apply.
  std::string name() const;
};

// A filesystem under test, mounted on a directory for the object's lifetime.
class Target {
 public:
  // `config` must be valid.
  static std::unique_ptr<Target> mount(const TargetConfig& config, const std::string& mountpoint);
  virtual ~Target() = default;
  // Host calls counted since the previous call, by kind; empty for a target without a host.
  virtual std::map<std::string, long> host_calls() { return {}; }
};

}  // namespace halvex_bench
