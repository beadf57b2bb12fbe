#include "loop2.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <vector>

namespace halvex {
namespace {

// The loop's workers take requests from the session's channel in turn, each into a buffer of its
// own. As in libfuse's loop: a new worker starts whenever a request leaves none idle; a worker may
// be cancelled only while it waits for a request; forgets, which get no reply, count as no work.
class Loop {
 public:
  Loop(struct fuse_session* session, int idle_workers)
      : session_(session),
        channel_(fuse_session_next_chan(session, nullptr)),
        idle_workers_(idle_workers) {
    sem_init(&ended_, 0, 0);
  }
  ~Loop() { sem_destroy(&ended_); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Serves until the session ends, then joins every worker; 0, or -1 when reading a request
  // failed. A session ends mostly with its device, at the unmount, when every worker's wait ends
  // too; otherwise (a signal, a failed read) the workers that wait are cancelled, as libfuse's
  // loop cancels them.
  int run() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!start_worker()) return -1;
    }
    while (!fuse_session_exited(session_)) sem_wait(&ended_);  // a signal interrupts the wait
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!device_ended_) {
        for (Worker& worker : workers_) pthread_cancel(worker.thread);
      }
      exiting_ = true;
    }
    for (;;) {
      pthread_t thread;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (workers_.empty()) break;
        thread = workers_.front().thread;
      }
      pthread_join(thread, nullptr);
      const std::lock_guard<std::mutex> lock(mutex_);
      workers_.pop_front();
    }
    fuse_session_reset(session_);
    const std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  struct Worker {
    Loop* loop;
    std::vector<char> buffer;
    std::list<Worker>::iterator place;
    pthread_t thread;
  };

  static void* work(void* argument) {
    Worker& worker = *static_cast<Worker*>(argument);
    worker.loop->serve(worker);
    return nullptr;
  }

  static bool is_forget(const struct fuse_buf& buf) {
    if ((buf.flags & FUSE_BUF_IS_FD) != 0) return false;
    const auto* header = static_cast<const struct fuse_in_header*>(buf.mem);
    return header->opcode == FUSE_FORGET || header->opcode == FUSE_BATCH_FORGET;
  }

  void serve(Worker& worker) {
    while (!fuse_session_exited(session_)) {
      struct fuse_chan* channel = channel_;
      struct fuse_buf buf {};
      buf.mem = worker.buffer.data();
      buf.size = worker.buffer.size();
      pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
      const int received = fuse_session_receive_buf(session_, &buf, &channel);
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
      if (received == -EINTR) continue;
      if (received <= 0) {
        ended(received == 0);
        break;
      }
      const bool forget = is_forget(buf);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (exiting_) return;
        if (!forget) --available_;
        if (available_ == 0) start_worker();
      }
      fuse_session_process_buf(session_, &buf, channel);
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!forget) ++available_;
      if (available_ > idle_workers_) {
        if (exiting_) return;
        --available_;
        pthread_detach(worker.thread);
        workers_.erase(worker.place);  // the worker's last use of itself
        return;
      }
    }
    sem_post(&ended_);
  }

  // The session's device has ended (libfuse has ended the session then), or reading it failed.
  void ended(bool device_ended) {
    if (!device_ended) fuse_session_exit(session_);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (device_ended) {
      device_ended_ = true;
    } else {
      error_ = -1;
    }
  }

  // Starts a worker as libfuse starts its own: with the stack size that FUSE_THREAD_STACK names,
  // and with the signals that end a mount blocked, so that they reach the thread that waits for
  // the end. The caller holds mutex_; false, with the reason told, when no thread could start.
  bool start_worker() {
    workers_.push_back(Worker{this, std::vector<char>(fuse_chan_bufsize(channel_)), {}, {}});
    Worker& worker = workers_.back();
    worker.place = std::prev(workers_.end());
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (const char* stack = std::getenv("FUSE_THREAD_STACK")) {
      if (pthread_attr_setstacksize(&attributes, std::strtoul(stack, nullptr, 10)) != 0) {
        std::fprintf(stderr, "fusebridge: invalid FUSE_THREAD_STACK: %s\n", stack);
      }
    }
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    const int error = pthread_create(&worker.thread, &attributes, work, &worker);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
      std::fprintf(stderr, "fusebridge: cannot start a worker thread: %s\n", std::strerror(error));
      workers_.pop_back();
      return false;
    }
    ++available_;
    return true;
  }

  struct fuse_session* const session_;
  struct fuse_chan* const channel_;
  const int idle_workers_;
  std::mutex mutex_;
  std::list<Worker> workers_;  // guarded by mutex_, as are the four below
  int available_ = 0;
  bool exiting_ = false;
  bool device_ended_ = false;
  int error_ = 0;
  sem_t ended_;  // posted by each worker that saw the session end
};

}  // namespace

int main_keeping_workers(int argc, char* argv[], const struct fuse_operations* operations,
                         size_t size, void* user_data, int idle_workers) {
  char* mountpoint = nullptr;
  int multithreaded = 0;
  struct fuse* fuse =
      fuse_setup(argc, argv, operations, size, &mountpoint, &multithreaded, user_data);
  if (fuse == nullptr) return 1;
  int result = -1;
  if (fuse_start_cleanup_thread(fuse) == 0) {
    result = Loop(fuse_get_session(fuse), idle_workers).run();
    fuse_stop_cleanup_thread(fuse);
  }
  fuse_teardown(fuse, mountpoint);
  return result == -1 ? 1 : 0;
}

}  // namespace halvex
