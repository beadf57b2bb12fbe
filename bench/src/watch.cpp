#include "watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "queue_limit.h"
#include "vm.h"

extern char** environ;

namespace halvex_bench {
namespace {

constexpr const char* kProbe = "com/halvex/bench/WatchProbe";
constexpr const char* kWatcher = "com/halvex/folderwatcher/LinuxFolderWatcher";
constexpr long kRoomyQueue = 65536;  // above every burst of the full run
constexpr long kTightQueue = 1000;   // below the overflow burst
constexpr long kIdleMillis = 3000;   // no report for this long: the rest is lost

// 100 directories: ten at the top, nine inside each; removed with everything in them.
class Tree {
 public:
  Tree() {
    char pattern[] = "/tmp/halvex-watch.XXXXXX";
    root = mkdtemp(pattern);
    for (int top = 0; top < 10; ++top) {
      dirs.push_back(root + "/t" + std::to_string(top));
      mkdir(dirs.back().c_str(), 0755);
      for (int sub = 1; sub < 10; ++sub) {
        dirs.push_back(root + "/t" + std::to_string(top) + "/s" + std::to_string(sub));
        mkdir(dirs.back().c_str(), 0755);
      }
    }
  }
  ~Tree() { shell("rm -rf '" + root + "'"); }
  std::string file(long i, const char* prefix = "f") const {
    return dirs[static_cast<size_t>(i) % dirs.size()] + "/" + prefix + std::to_string(i);
  }

  std::string root;
  std::vector<std::string> dirs;
};

void create_file(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) close(fd);
}

// One IN_MODIFY: an append without truncation, which would be a second one.
void append_byte(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return;
  if (write(fd, "x", 1) != 1) perror("append");
  close(fd);
}

// The burst: every creation, then every modification, then every rename, spread over the tree.
void burst(const Tree& tree, const WatchScale& s) {
  for (long i = 0; i < s.creations; ++i) create_file(tree.file(i));
  for (long i = 0; i < s.modifications; ++i) append_byte(tree.file(i % s.creations));
  for (long i = 0; i < s.renames; ++i) rename(tree.file(i).c_str(), tree.file(i, "r").c_str());
}

long kernel_events(const WatchScale& s) { return s.creations + s.modifications + 2 * s.renames; }
// A rename is one report, made of its two kernel events.
long reports(const WatchScale& s) { return s.creations + s.modifications + s.renames; }

void emit_burst(const char* tool, long delivered, long expected, double drain_seconds,
                long kernel) {
  const std::string key = std::string("watch.") + tool + ".";
  emit(key + "delivered", static_cast<double>(delivered));
  emit(key + "expected", static_cast<double>(expected));
  emit(key + "lost", static_cast<double>(expected - delivered));
  emit(key + "events_per_s", static_cast<double>(kernel) / drain_seconds);
}

void emit_latency(const char* tool, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::string key = std::string("watch.") + tool + ".";
  emit(key + "latency_median_ms", samples[samples.size() / 2] * 1e3);
  emit(key + "latency_p99_ms", samples[samples.size() * 99 / 100] * 1e3);
}

// A gap between latency samples, so that each event finds its watcher idle.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// inotifywait -m -r on a tree, with the events of the watcher's mask, one line per event.
class Inotifywait {
 public:
  explicit Inotifywait(const std::string& root) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const char* argv[] = {
        "inotifywait", "-m",      "-r",         "-e",   "modify,moved_from,moved_to,create,delete",
        "--format",    "%e %w%f", root.c_str(), nullptr};
    if (posix_spawnp(&pid_, "inotifywait", &actions, nullptr, const_cast<char**>(argv), environ)) {
      fprintf(stderr, "halvex-bench: cannot start inotifywait\n");
      std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    // Watching starts once it says so.
    std::string said;
    char chunk[256];
    while (said.find("Watches established.") == std::string::npos && wait_readable(err[0], 10000)) {
      const ssize_t n = read(err[0], chunk, sizeof chunk);
      if (n <= 0) break;
      said.append(chunk, static_cast<size_t>(n));
    }
    close(err[0]);
  }
  ~Inotifywait() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }

  void stop() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }

  // Reads lines until `count` more have come or none for kIdleMillis; the number read and the
  // time of the last.
  long await_lines(long count, double* last) {
    long lines = 0;
    char chunk[65536];
    while (lines < count && wait_readable(out_, kIdleMillis)) {
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      lines += std::count(chunk, chunk + n, '\n');
      *last = now();
    }
    return lines;
  }

 private:
  static bool wait_readable(int fd, int millis) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, millis) == 1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

// The watcher of this build, watching one tree under a folder id while the object lives.
class Watched {
 public:
  Watched(const Tree& tree, long id) : id_(id) {
    call_static(kWatcher, "addFolder", "(Ljava/lang/String;J)Z", java_string(tree.root).get(),
                static_cast<jlong>(id_));
  }
  ~Watched() { call_static(kWatcher, "removeFolder", "(J)Z", static_cast<jlong>(id_)); }

 private:
  long id_;
};

long events() { return call_static(kProbe, "events", "()J"); }

// Waits for the watcher's count to reach `count`; the time of its latest report.
double await_events(long count) {
  return static_cast<double>(call_static(kProbe, "awaitEvents", "(JJ)J", static_cast<jlong>(count),
                                         static_cast<jlong>(kIdleMillis))) *
         1e-9;
}

void start_watcher() {
  call_static(kWatcher, "init", "(Ljava/lang/String;)Z", java_string("").get());
}

void stop_watcher() { call_static(kWatcher, "shutdown", "()Z"); }

void ours_burst(const WatchScale& s, long id) {
  Tree tree;
  Watched watched(tree, id);
  const long before = events();
  call_static(kProbe, "hold", "()V");
  burst(tree, s);
  const double start = now();
  call_static(kProbe, "release", "()V");
  const double last = await_events(before + reports(s));
  emit_burst("ours", events() - before, reports(s), last - start, kernel_events(s));
}

void inotifywait_burst(const WatchScale& s) {
  Tree tree;
  Inotifywait tool(tree.root);
  tool.stop();
  burst(tree, s);
  const double start = now();
  tool.resume();
  double last = start;
  const long delivered = tool.await_lines(kernel_events(s), &last);
  emit_burst("inotifywait", delivered, kernel_events(s), last - start, kernel_events(s));
}

void ours_latency(const WatchScale& s, long id) {
  Tree tree;
  Watched watched(tree, id);
  std::vector<double> samples;
  for (int i = 0; i < s.samples; ++i) {
    pause();
    const long before = events();
    const double start = now();
    create_file(tree.file(i));
    samples.push_back(await_events(before + 1) - start);
  }
  emit_latency("ours", samples);
}

void inotifywait_latency(const WatchScale& s) {
  Tree tree;
  Inotifywait tool(tree.root);
  std::vector<double> samples;
  for (int i = 0; i < s.samples; ++i) {
    pause();
    const double start = now();
    create_file(tree.file(i));
    double last = start;
    tool.await_lines(1, &last);
    samples.push_back(last - start);
  }
  emit_latency("inotifywait", samples);
}

// Modifications in steps the watcher can keep up with; memory after 1,000 and `total` events.
void watch_memory(long total) {
  Tree tree;
  Watched watched(tree, 1000);
  constexpr long kFiles = 1000;
  constexpr long kStep = 10000;
  for (long i = 0; i < kFiles; ++i) create_file(tree.file(i));
  long done = kFiles;
  for (long mark : {kFiles, total}) {
    while (done < mark) {
      const long step = std::min(kStep, mark - done);
      for (long i = 0; i < step; ++i) append_byte(tree.file((done + i) % kFiles));
      done += step;
      await_events(done);
    }
    await_events(done);
    const std::string key = "mem.watch." + std::to_string(mark);
    emit(key + ".globals", static_cast<double>(jni_global_refs()));
    emit(key + ".rss_kib", static_cast<double>(rss_kib()));
  }
}

// A burst of creations above the queue limit: events are lost, and the host is told to rescan.
void overflow(const WatchScale& s) {
  stop_watcher();
  halvex_test::QueueLimit limit(kTightQueue);
  start_watcher();
  Tree tree;
  Watched watched(tree, 2000);
  const long before = events();
  const long scans = call_static(kProbe, "scans", "()J");
  call_static(kProbe, "hold", "()V");
  const long created = std::max(s.creations, 4 * kTightQueue);
  for (long i = 0; i < created; ++i) create_file(tree.file(i));
  call_static(kProbe, "release", "()V");
  await_events(before + created);  // ends kIdleMillis after the last report: some are lost
  emit("watch.ours.overflow_delivered", static_cast<double>(events() - before));
  emit("watch.ours.overflow_forcescan",
       static_cast<double>(call_static(kProbe, "scans", "()J") - scans));
}

}  // namespace

void watch_benchmark(const WatchScale& scale) {
  // Before any inotify instance: the limit is taken at creation.
  halvex_test::QueueLimit limit(kRoomyQueue);
  // A fixed, pre-touched heap: the resident size then shows native growth, not heap growth.
  create_vm({"-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch"});
  call_static(kProbe, "install", "()V");
  start_watcher();
  note("watch.kernel_events", std::to_string(kernel_events(scale)) + " kernel events per burst (" +
                                  std::to_string(reports(scale)) + " reports: a rename is one)");
  watch_memory(scale.memory_events);
  for (int r = 0; r < scale.runs; ++r) {
    ours_burst(scale, r + 1);
    inotifywait_burst(scale);
    ours_latency(scale, r + 100);
    inotifywait_latency(scale);
  }
  overflow(scale);
  stop_watcher();
}

}  // namespace halvex_bench
