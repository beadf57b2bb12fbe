// The kernel calls of the watch tree: opening and identifying directories, listing them, and
// adding and removing watches. The monitor uses the real inotify instance; the unit tests feed
// event sequences to the handler over an in-memory stand-in.
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folderwatch {

// The events that the host hears of (the mask 962), and IN_MOVE_SELF so that a root that is
// moved away is noticed; only directories are watched.
constexpr uint32_t kReportedEvents =
    IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
static_assert(kReportedEvents == 962, "the reported events are the mask 962");
constexpr uint32_t kMask = kReportedEvents | IN_MOVE_SELF | IN_ONLYDIR;

// Owns one descriptor; -1 for none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Fd old(fd_);
    fd_ = other.release();
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Which directory a descriptor is open on.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId& other) const { return dev == other.dev && ino == other.ino; }
};

// Every call that fails leaves its reason in errno.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // The directory at `path`, of any length.
  virtual Fd open_dir(const std::string& path) = 0;
  // The directory `name` inside the open `dir`, never through a symbolic link.
  virtual Fd open_child(int dir, const std::string& name) = 0;
  virtual std::optional<DirId> identify(int dir) = 0;
  // The names in the open directory that may be directories themselves.
  virtual std::vector<std::string> subdirs(int dir) = 0;
  // The watch of the open directory, or -1.
  virtual int add_watch(int dir) = 0;
  virtual void remove_watch(int wd) = 0;
  // A real directory, not a symbolic link, stands at `path` now.
  virtual bool is_dir(const std::string& path) = 0;
};

// The kernel's own inotify instance.
class Inotify final : public Kernel {
 public:
  explicit Inotify(Fd instance) : fd_(std::move(instance)) {}
  int fd() const { return fd_.get(); }

  Fd open_dir(const std::string& path) override;
  Fd open_child(int dir, const std::string& name) override;
  std::optional<DirId> identify(int dir) override;
  std::vector<std::string> subdirs(int dir) override;
  int add_watch(int dir) override;
  void remove_watch(int wd) override;
  bool is_dir(const std::string& path) override;

 private:
  Fd fd_;
};

}  // namespace folderwatch
