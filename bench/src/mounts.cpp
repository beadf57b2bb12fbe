#include "mounts.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "baseline.h"
#include "measure.h"
#include "vm.h"

namespace halvex_bench {
namespace {

bool is_mounted(const std::string& mountpoint) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target == mountpoint) return true;
  }
  return false;
}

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
  explicit Native(const std::string& mountpoint) : mountpoint_(mountpoint) {
    if (!mount_baseline(mountpoint_)) {
      fprintf(stderr, "halvex-bench: the baseline did not mount\n");
      std::exit(2);
    }
  }
  ~Native() override { unmount_baseline(mountpoint_); }

 private:
  std::string mountpoint_;
};

// The bridge, mounted through the host's HalvexFUSE and served by its memory store.
class Bridge : public Target {
 public:
  explicit Bridge(const std::string& mountpoint) : mountpoint_(mountpoint) {
    create_vm({"-Xms1g", "-Xmx1g"});
    call_static("com/halvex/bench/MountedStore", "install", "()V");
    JNIEnv* env = main_env();
    jstring path = env->NewStringUTF(mountpoint_.c_str());
    const jlong rc = call_static(kFuse, "mount", "(Ljava/lang/String;)I", path);
    env->DeleteLocalRef(path);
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

bool wait_for_mount(const std::string& mountpoint, bool mounted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_mounted(mountpoint) == mounted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void lazy_unmount(const std::string& mountpoint) {
  shell("fusermount -uz '" + mountpoint + "'");
  wait_for_mount(mountpoint, false);
}

std::unique_ptr<Target> Target::mount(const std::string& kind, const std::string& mountpoint) {
  if (kind == "tmpfs") return std::make_unique<Tmpfs>(mountpoint);
  if (kind == "native") return std::make_unique<Native>(mountpoint);
  if (kind == "bridge") return std::make_unique<Bridge>(mountpoint);
  return nullptr;
}

}  // namespace halvex_bench
