#include "mount.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "jvm.h"
#include "names.h"

namespace halvex_test {
namespace {

// /proc/self/mounts writes space, tab, newline and backslash as octal escapes.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  path_ = pattern;
}

TempDir::~TempDir() { sh("rm -rf '" + path_ + "'"); }

std::string mount_source(const std::string& mountpoint) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::string found;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (unescape(target) == mountpoint) found = unescape(source);
  }
  return found;
}

bool wait_for_mount(const std::string& mountpoint, bool mounted, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (mount_source(mountpoint).empty() != mounted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void force_unmount(const std::string& mountpoint) {
  if (!mount_source(mountpoint).empty()) sh("fusermount -uz '" + mountpoint + "' 2>/dev/null");
}

int java_mount(const std::string& mountpoint) {
  jstring path = halvex::name_to_java(env(), mountpoint.c_str());  // any bytes, emoji included
  const jint rc =
      call_static_int("com/halvex/fuse/HalvexFUSE", "mount", "(Ljava/lang/String;)I", path);
  env()->DeleteLocalRef(path);
  return rc;
}

int java_unmount() { return call_static_int("com/halvex/fuse/HalvexFUSE", "unmount", "()I"); }

ScopedMount::ScopedMount(const std::string& mountpoint) : mountpoint_(mountpoint) {
  rc_ = java_mount(mountpoint_);
  up_ = rc_ == 0 && wait_for_mount(mountpoint_);
}

int ScopedMount::unmount() {
  unmounted_ = true;
  return java_unmount();
}

ScopedMount::~ScopedMount() {
  if (!unmounted_) java_unmount();
  force_unmount(mountpoint_);
  wait_for_mount(mountpoint_, false, 5);
}

int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sh_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace halvex_test
