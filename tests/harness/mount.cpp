/*
 * Mounts go through static methods of the Java host, and the mount table then confirms them.
 * Teardown asks Java first and falls back to fusermount if the table still lists the path. A
 * TempDir holding the mountpoint must outlive its ScopedMount, or rm -rf would descend into the
 * live mount.
 */
#include "mount.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "jni_guards.h"
#include "jvm.h"
#include "names.h"

namespace halvex_test {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  // mkdtemp overwrites the six X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) abort();
  path_ = pattern;
}

TempDir::~TempDir() { sh("rm -rf '" + path_ + "'"); }

std::string mount_source(const std::string& mountpoint) {
  return halvex_kit::mounted_source(mountpoint).value_or("");
}

void force_unmount(const std::string& mountpoint) {
  if (!mount_source(mountpoint).empty()) sh("fusermount -uz '" + mountpoint + "' 2>/dev/null");
}

int java_mount(const std::string& mountpoint) {
  // any bytes, emoji included
  const halvex::LocalRef<jstring> path(env(), halvex::name_to_java(env(), mountpoint.c_str()));
  return call_static_int("com/halvex/fuse/HalvexFUSE", "mount", "(Ljava/lang/String;)I",
                         path.get());
}

int java_unmount() { return call_static_int("com/halvex/fuse/HalvexFUSE", "unmount", "()I"); }

ScopedMount::ScopedMount(const std::string& mountpoint) : mountpoint_(mountpoint) {
  rc_ = java_mount(mountpoint_);
  // A nonzero result skips the wait.
  up_ = rc_ == 0 && wait_for_mount(mountpoint_);
}

int ScopedMount::unmount() {
  // Set whatever Java returns, so the destructor never calls java_unmount again.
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
  // "exit 3" gives 3; a shell killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sh_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  // Appending by count keeps zero bytes in the output.
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace halvex_test
