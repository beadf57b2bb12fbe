// The mount table and the filesystems that the workloads run on.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace halvex_bench {

// Waits up to 10 s for `mountpoint` to show in the mount table (or, with `mounted` false, to go).
bool wait_for_mount(const std::string& mountpoint, bool mounted);

// Detaches a FUSE mount lazily and waits until it has gone from the mount table.
void lazy_unmount(const std::string& mountpoint);

// A filesystem under test, mounted on a directory for the object's lifetime: "tmpfs", "native"
// (the in-memory baseline) or "bridge" (the bridge served by the host's memory store).
class Target {
 public:
  static std::unique_ptr<Target> mount(const std::string& kind, const std::string& mountpoint);
  virtual ~Target() = default;
  // Host calls counted since the previous call, by kind; empty for a target without a host.
  virtual std::map<std::string, long> host_calls() { return {}; }
};

}  // namespace halvex_bench
