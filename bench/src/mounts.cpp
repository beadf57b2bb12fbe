#include "mounts.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "baseline.h"
#include "measure.h"
#include "vm.h"

namespace halvex_bench {
namespace {

class Tmpfs : public Target {
 public:
  explicit Tmpfs(const std::string& mountpoint) : mountpoint_(mountpoint) {
    shell("mount -t tmpfs -o size=2g halvex-bench-tmpfs '" + mountpoint_ + "'");
  }
  ~Tmpfs() override { shell("umount '" + mountpoint_ + "'"); }

 private:
  std::string mountpoint_;
};

class Native : public Target {
 public:
  Native(const std::string& mountpoint, bool big_writes, int fuse) : mountpoint_(mountpoint) {
    if (!mount_baseline(mountpoint_, big_writes, fuse)) {
      fprintf(stderr, "halvex-bench: the baseline did not mount\n");
      std::exit(2);
    }
  }
  ~Native() override { unmount_baseline(mountpoint_); }

 private:
  std::string mountpoint_;
};

// The libfuse 3 bridge, loaded ahead of the VM: this process links the libfuse 2 bridge (the cost
// part calls it directly), whose exported symbols (halvexfs_mount, halvex_oper) would otherwise
// take the place of the libfuse 3 bridge's own and mount with libfuse 2. Loaded here with its own
// symbols ahead of the process's, it stays loaded, and the VM's load of the same file gets this
// copy. (Its `stderr` and `environ` are then libc's own, as at start-up, enough for its messages
// and for the fusermount it runs.)
std::string preload_fuse3_bridge() {
  const std::string path = HALVEX_FUSEBRIDGE3;
  if (path.empty() || dlopen(path.c_str(), RTLD_NOW | RTLD_DEEPBIND) == nullptr) {
    fprintf(stderr, "halvex-bench: cannot load the libfuse 3 bridge: %s\n",
            path.empty() ? "not built" : dlerror());
    std::exit(2);
  }
  return path;
}

// The bridge, mounted through the host's HalvexFUSE and served by its memory store. The settings
// are system properties of the VM, which the library reads when it mounts.
class Bridge : public Target {
 public:
  Bridge(const std::string& mountpoint, const TargetConfig& config) : mountpoint_(mountpoint) {
    std::vector<std::string> options = {
        "-Xms1g", "-Xmx1g", "-Dhalvex.fuse.attach=" + config.attach,
        std::string("-Dhalvex.fuse.bigWrites=") + (config.big_writes ? "true" : "false")};
    if (config.fuse == 3) options.push_back("-Dhalvex.fusebridge.path=" + preload_fuse3_bridge());
    create_vm(options);
    call_static("com/halvex/bench/MountedStore", "install", "()V");
    const jlong rc =
        call_static(kFuse, "mount", "(Ljava/lang/String;)I", java_string(mountpoint_).get());
    if (rc != 0 || !wait_for_mount(mountpoint_, true)) {
      fprintf(stderr, "halvex-bench: the bridge did not mount\n");
      std::exit(2);
    }
  }
  ~Bridge() override {
    call_static(kFuse, "unmount", "()I");
    wait_for_mount(mountpoint_, false);
  }

  std::map<std::string, long> host_calls() override {
    std::istringstream words(call_static_string("com/halvex/bench/MountedStore", "takeCalls"));
    std::map<std::string, long> calls;
    std::string word;
    while (words >> word) {
      const size_t equals = word.find('=');
      calls[word.substr(0, equals)] = std::atol(word.c_str() + equals + 1);
    }
    return calls;
  }

 private:
  static constexpr const char* kFuse = "com/halvex/fuse/HalvexFUSE";
  std::string mountpoint_;
};

}  // namespace

void lazy_unmount(const std::string& mountpoint) {
  shell("fusermount -uz '" + mountpoint + "'");
  wait_for_mount(mountpoint, false);
}

bool TargetConfig::valid() const {
  if (fuse != 2 && (fuse != 3 || fs == "tmpfs")) return false;
  if (attach != "request") return fs == "bridge" && attach == "worker";
  return fs == "bridge" || fs == "native" || (fs == "tmpfs" && !big_writes);
}

std::string TargetConfig::name() const {
  return fs + (fuse == 3 ? "3" : "") + (attach == "worker" ? "-worker" : "") +
         (big_writes ? "-bigwrites" : "");
}

std::unique_ptr<Target> Target::mount(const TargetConfig& config, const std::string& mountpoint) {
  if (config.fs == "tmpfs") return std::make_unique<Tmpfs>(mountpoint);
  if (config.fs == "native")
    return std::make_unique<Native>(mountpoint, config.big_writes, config.fuse);
  return std::make_unique<Bridge>(mountpoint, config);
}

}  // namespace halvex_bench
