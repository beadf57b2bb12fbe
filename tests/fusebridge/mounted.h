// A real mount of the store a test installed, driven by shell scripts in which $M is the mount
// point and $S a scratch directory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mount.h"
#include "scripted.h"

namespace halvex_test {

class ShellMount : public JvmTest {
 protected:
  // Mounts the installed store; called by SetUp once the store is in place.
  void mount() {
    mount_ = std::make_unique<ScopedMount>(dir_.path());
    ASSERT_TRUE(mount_->up());
  }
  // Takes the mount down again (a later mount() may bring it back).
  void unmount() { mount_.reset(); }
  void TearDown() override {
    mount_.reset();
    store_.reset();
    JvmTest::TearDown();
  }

  int script(const std::string& body) const { return sh("set -e; " + vars() + body); }
  std::string output(const std::string& body) const { return sh_output(vars() + body); }
  std::string at(const std::string& name) const { return dir_ / name; }

  TempDir dir_{"halvex-mnt"};
  TempDir scratch_{"halvex-src"};
  // Installs a fresh in-memory store of the host, kept until the test ends.
  void install_memory() { store_.emplace(env(), install_memory_store()); }
  // The memory store that install_memory installed.
  jobject store() const { return store_->get(); }

 private:
  std::string vars() const { return "M='" + dir_.path() + "'; S='" + scratch_.path() + "'; "; }
  std::unique_ptr<ScopedMount> mount_;
  std::optional<GlobalRef<jobject>> store_;
};

// The host's in-memory store, mounted.
class MemoryMount : public ShellMount {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    install_memory();
    mount();
  }
};

}  // namespace halvex_test
