// A value that is reachable only while its lock is held, with a condition to wait on for its
// changes.
#pragma once

#include <condition_variable>
#include <mutex>

namespace halvex {

template <typename T>
class Synchronized {
 public:
  class Locked {
   public:
    explicit Locked(Synchronized& owner) : hold_(owner.mutex_), owner_(owner) {}
    T* operator->() { return &owner_.value_; }
    T& operator*() { return owner_.value_; }
    template <typename Pred>
    void wait(Pred&& done) {
      owner_.changed_.wait(hold_, [&] { return done(owner_.value_); });
    }
    void notify() { owner_.changed_.notify_all(); }

   private:
    std::unique_lock<std::mutex> hold_;
    Synchronized& owner_;
  };
  Locked lock() { return Locked(*this); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  T value_;
};

}  // namespace halvex
