// The kernel's limit on queued inotify events, which an instance takes when it is made: set
// while a QueueLimit lives and restored on every path. Processes that change it take turns
// through one lock file, or one would save another's lowered value and restore that. Used from
// one thread of a process.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

namespace halvex_test {

class QueueLimit {
 public:
  explicit QueueLimit(long limit) {
    if (depth_++ == 0) {
      lock_ = open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (lock_ >= 0) flock(lock_, LOCK_EX);
    }
    std::ifstream(kFile) >> saved_;
    std::ofstream(kFile) << limit << "\n";
  }
  ~QueueLimit() {
    std::ofstream(kFile) << saved_ << "\n";
    if (--depth_ == 0 && lock_ >= 0) close(lock_);
  }
  QueueLimit(const QueueLimit&) = delete;
  QueueLimit& operator=(const QueueLimit&) = delete;

 private:
  static constexpr const char* kFile = "/proc/sys/fs/inotify/max_queued_events";
  static constexpr const char* kLock = "/tmp/halvex-queue-limit.lock";
  // A limit set inside another one in the same process holds the lock already: a second flock
  // through a new descriptor would wait for the first.
  static inline int depth_ = 0;
  static inline int lock_ = -1;
  long saved_ = 16384;  // the kernel's default, should the value be unreadable
};

}  // namespace halvex_test
