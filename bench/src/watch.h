// The folder watcher against inotifywait -m -r on the same work in the same run.
#pragma once

namespace halvex_bench {

struct WatchScale {
  static WatchScale Smoke() { return {200, 200, 40, 20, 1, 2000}; }
  long creations = 10000;
  long modifications = 10000;
  long renames = 2000;
  int samples = 200;  // single-event latency samples per run
  int runs = 3;
  long memory_events = 100000;
};

// Emits "watch.<ours|inotifywait>.<measure>" for a queued burst and single-event latency,
// "watch.ours.overflow_*" for a burst above the kernel's queue limit, and
// "mem.watch.<events>.<globals|rss_kib>" after 1,000 and `memory_events` events.
void watch_benchmark(const WatchScale& scale);

}  // namespace halvex_bench
