/*
 * Gives the workloads a clock, a common start for threads, result output and process helpers.
 * run_parallel times itself with now(); results leave through emit, which obeys the flag set by
 * mute, while note prints regardless. drop_caches goes through shell, so a failure there ends the
 * process.
 */
#include "measure.h"

#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace halvex_bench {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double run_parallel(int workers, const std::function<void(int)>& body) {
  std::mutex mutex;
  std::condition_variable go;
  int ready = 0;
  bool released = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        // Starter and workers wait on the same condition variable, so notify_one could wake
        // another worker and leave the starter asleep.
        go.notify_all();
        go.wait(lock, [&] { return released; });
      }
      body(i);
    });
  }
  double start;
  {
    std::unique_lock<std::mutex> lock(mutex);
    go.wait(lock, [&] { return ready == workers; });
    released = true;
    // Read while the lock is held: no worker can leave its wait and enter its body before the
    // clock is taken.
    start = now();
  }
  go.notify_all();
  for (auto& t : threads) t.join();
  return now() - start;
}

namespace {
bool muted_now = false;
}  // namespace

void mute(bool muted) { muted_now = muted; }

void emit(const std::string& key, double value) {
  if (muted_now) return;
  printf("%s\t%.6g\n", key.c_str(), value);
  fflush(stdout);
}

void note(const std::string& key, const std::string& text) {
  printf("note\t%s\t%s\n", key.c_str(), text.c_str());
  fflush(stdout);
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fprintf(stderr, "halvex-bench: command failed: %s\n", command.c_str());
    std::exit(2);
  }
}

// sync comes first because the kernel drops only clean pages; unwritten ones would stay cached.
void drop_caches() { shell("sync && echo 3 > /proc/sys/vm/drop_caches"); }

}  // namespace halvex_bench
