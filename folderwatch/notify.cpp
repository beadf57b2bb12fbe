// The monitor and the registry's entry points: the monitor thread reads inotify events, has them
// handled under the state's lock, and relays the reports; addFolder, removeFolder and the
// monitor's start and stop change the state from the host's threads.
//
// All of the monitor's state (the inotify instance, the watch tree, the folder table and the
// monitor's lifecycle) lives in one object that is reachable only through its lock. The monitor
// reads events without the lock, copies them out of its buffer, handles each one under the lock
// into a list of reports, and relays the reports after releasing the lock, so that a host
// callback may call back into the watcher. A stop wakes the monitor's poll through an eventfd.
#include "notify.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <set>
#include <string>

#include "folders.h"
#include "jni_guards.h"
#include "moves.h"
#include "synchronized.h"
#include "tree.h"

namespace folderwatch {

namespace {

constexpr auto kPairWait = std::chrono::milliseconds(20);  // for a partner not yet queued

enum class Phase { Idle, Starting, Running, Stopping };

// The watch state with the monitor's lifecycle.
struct Monitor : State {
  Phase phase = Phase::Idle;
  pthread_t thread{};
  bool joinable = false;
  Fd wake;  // readable once the monitor is to stop
};

halvex::Synchronized<Monitor> monitor;
thread_local bool is_monitor = false;
std::atomic<bool> running{false};  // cleared by the stop request

// The monitor's side of the inotify descriptor: events copied out of a buffer of reads.
class Reader {
 public:
  Reader(int fd, int wake) : fd_(fd), wake_(wake) {}

  // Appends the next event to `into`, waiting up to `timeout_ms` (0: only what is queued now;
  // -1: until one comes) unless the monitor is told to stop.
  bool next(int timeout_ms, std::deque<Event>& into) {
    if (at_ >= size_ && !fill(timeout_ms)) return false;
    const auto* e = reinterpret_cast<const inotify_event*>(buffer_ + at_);
    into.push_back({e->wd, e->mask, e->cookie, e->len > 0 ? e->name : ""});
    at_ += sizeof(inotify_event) + e->len;
    return true;
  }

 private:
  bool fill(int timeout_ms) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0 || (p[0].revents & POLLIN) == 0) return false;
    const ssize_t n = read(fd_, buffer_, sizeof buffer_);
    if (n <= 0) return false;
    size_ = static_cast<size_t>(n);
    at_ = 0;
    return true;
  }

  int fd_;
  int wake_;
  alignas(inotify_event) char buffer_[64 * 1024];
  size_t size_ = 0;
  size_t at_ = 0;
};

// Milliseconds from now until `deadline`, rounded up; 0 once it passed.
int ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Whether the front event can be handled. A moved-from waits for the events behind it until its
// partner shows, kLookAhead events have passed or, when the caller may wait, kPairWait has gone
// by with nothing queued. Without `may_wait` nothing is waited for.
bool ready(Reader& reader, std::deque<Event>& backlog, bool may_wait) {
  if (backlog.empty() && !reader.next(may_wait ? -1 : 0, backlog)) return false;
  if ((backlog.front().mask & IN_MOVED_FROM) == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + kPairWait;
  while (!find_partner(backlog, backlog.front().cookie, 1) && backlog.size() <= kLookAhead) {
    if (reader.next(may_wait ? ms_until(deadline) : 0, backlog)) continue;
    if (!may_wait) return false;
    break;  // the wait is over, or the monitor is to stop
  }
  // What is queued behind a directory's move tells which directory moved (see mover).
  if (backlog.front().mask & IN_ISDIR) {
    while (backlog.size() <= kLookAhead && reader.next(0, backlog)) {
    }
  }
  return true;
}

Reports handle_locked(std::deque<Event>& backlog) {
  Reports out;
  auto s = monitor.lock();
  try {
    handle_front(*s, backlog, out);
  } catch (const std::exception& e) {
    // Never expected; the host's process must not end over it.
    fprintf(stderr, "folderwatch: internal error (%s); every folder is watched afresh\n", e.what());
    rewatch(*s, out);
  }
  return out;
}

// A host without the narrow request rescans each folder once for all of a batch's requests.
void deliver(const Reports& reports) {
  std::set<int64_t> scanned;
  for (const Report& r : reports) {
    if (r.kind == Kind::Event) {
      RelayOP(r.operation, r.id, r.path.c_str(), r.new_path ? r.new_path->c_str() : nullptr);
    } else if (r.kind == Kind::ScanPath && HostScansPaths()) {
      ForceScanPath(r.id, r.path.c_str());
    } else if (scanned.insert(r.id).second) {
      ForceScan(r.id);
    }
  }
}

// Relays the front event and whatever is queued behind it, staying attached to the VM for the
// burst; returns, and so detaches, before anything would have to be waited for.
void relay_queued(Reader& reader, std::deque<Event>& backlog) {
  halvex::AttachGuard attach(v_jvm.load());
  do {
    deliver(handle_locked(backlog));
  } while (running.load() && ready(reader, backlog, false));
  monitor.lock()->told_limit.clear();  // the burst is over
}

void watch_events(int fd, int wake) {
  Reader reader(fd, wake);
  std::deque<Event> backlog;
  while (running.load()) {
    if (ready(reader, backlog, true)) relay_queued(reader, backlog);
  }
}

// One line on stderr with the rescans of this monitor's life by cause, when the environment asks.
void say_counts() {
  const char* wanted = getenv("HALVEX_WATCH_COUNTS");
  if (wanted == nullptr || strcmp(wanted, "1") != 0) return;
  std::string line = "folderwatch: rescans by cause:";
  for (size_t c = 0; c < kCauses; ++c) {
    line += std::string(c == 0 ? " " : ", ") + kCauseNames[c] + " " +
            std::to_string(rescan_count(static_cast<Cause>(c)));
  }
  fprintf(stderr, "%s\n", line.c_str());
}

// The inotify descriptor and the wake descriptor, once the monitor takes registrations.
std::optional<std::pair<int, int>> start_watching() {
  reset_rescan_counts();
  auto s = monitor.lock();
  Fd instance(inotify_init1(IN_CLOEXEC));
  Fd wake(eventfd(0, EFD_CLOEXEC));
  if (!instance || !wake) return std::nullopt;
  const int fd = instance.get();
  s->kernel = std::make_unique<Inotify>(std::move(instance));
  s->wake = std::move(wake);
  s->phase = Phase::Running;
  s.notify();
  return std::make_pair(fd, s->wake.get());
}

// The table and the watches go with the monitor: with nobody reading, the kernel's queue would
// fill with events from the old watches.
void stop_watching() {
  auto s = monitor.lock();
  s->kernel.reset();
  s->wake = Fd();
  s->folders.clear();
  s->nodes.clear();
  s->unwalked.clear();
  s->missed.clear();
  s->told_limit.clear();
  s->doubted.clear();
  say_counts();
}

void end_monitor() {
  auto s = monitor.lock();
  s->phase = Phase::Idle;
  s.notify();
}

// Joins a monitor that has ended.
void reap(Monitor& s) {
  if (!s.joinable) return;
  pthread_join(s.thread, nullptr);
  s.joinable = false;
}

}  // namespace

}  // namespace folderwatch

using folderwatch::Monitor;
using folderwatch::monitor;
using folderwatch::Phase;
using folderwatch::Reports;
using folderwatch::running;

std::string& add_folder_failure() {
  thread_local std::string why;
  return why;
}

HALVEX_EXPORT int addFolder(const char* path, int64_t id) {
  std::string& why = add_folder_failure();
  why.clear();
  if (path == nullptr) {
    why = "no path";
    return 0;
  }
  Reports unused;
  auto s = monitor.lock();
  if (!s->kernel) {
    why = "the watcher is not started";
    return 0;
  }
  folderwatch::Folder& f = s->folders[id];
  f = folderwatch::Folder{path};
  return watch_folder(*s, f, unused, &why) ? 1 : 0;
}

HALVEX_EXPORT int removeFolder(int64_t id) {
  Reports unused;
  auto s = monitor.lock();
  if (!s->kernel) return 0;
  const auto it = s->folders.find(id);
  if (it == s->folders.end()) return 0;
  const folderwatch::Folder removed = it->second;
  s->folders.erase(it);
  // As the removal of the watches by the root's path: 0 when no directory stands there any more.
  const int result = !removed.gone && removed.wd != -1 &&
                     s->kernel->is_dir(folderwatch::without_slash(removed.root));
  // A root that lies inside another folder keeps its watches for that folder.
  for (const auto& [other, f] : s->folders) {
    if (folderwatch::root_contains(f.root, removed.root)) return result;
  }
  if (removed.wd != -1 && s->nodes.count(removed.wd) != 0) forget(*s, removed.wd);
  // Roots inside the removed one are watched again.
  for (auto& [other, f] : s->folders) {
    if (!f.gone && folderwatch::root_contains(removed.root, f.root)) watch_folder(*s, f, unused);
  }
  return result;
}

HALVEX_EXPORT int inotifytools_remove_recursively(const char* path) {
  if (path == nullptr) return 0;
  auto s = monitor.lock();
  if (!s->kernel) return 0;
  const auto wd = node_at(*s, folderwatch::without_slash(path));
  if (!wd) return 0;
  forget(*s, *wd);
  return 1;
}

HALVEX_EXPORT int monitorStart() {
  auto s = monitor.lock();
  if (folderwatch::is_monitor) return s->phase == Phase::Running && running.load() ? 1 : 0;
  s.wait([](Monitor& v) { return v.phase == Phase::Idle || v.phase == Phase::Running; });
  if (s->phase == Phase::Running) return 1;
  reap(*s);
  s->phase = Phase::Starting;
  running.store(true);
  if (pthread_create(&s->thread, nullptr, monitorThread, nullptr) != 0) {
    s->phase = Phase::Idle;
    running.store(false);
    return 0;
  }
  s->joinable = true;
  s.wait([](Monitor& v) { return v.phase != Phase::Starting; });
  if (s->phase != Phase::Idle) return 1;
  reap(*s);
  return 0;
}

HALVEX_EXPORT int monitorStop() {
  auto s = monitor.lock();
  running.store(false);
  if (s->wake) eventfd_write(s->wake.get(), 1);
  if (s->phase == Phase::Running) s->phase = Phase::Stopping;
  if (folderwatch::is_monitor) {
    // Inside a callback: the monitor ends once the callback returns; nobody is left to join it.
    if (s->joinable) pthread_detach(s->thread);
    s->joinable = false;
    return 1;
  }
  s.wait([](Monitor& v) { return v.phase == Phase::Idle; });
  reap(*s);
  return 1;
}

HALVEX_EXPORT void* monitorThread(void*) {
  folderwatch::is_monitor = true;
  const auto fds = EventInit() ? folderwatch::start_watching() : std::nullopt;
  if (!fds) {
    folderwatch::end_monitor();
    return nullptr;
  }
  folderwatch::watch_events(fds->first, fds->second);
  folderwatch::stop_watching();
  folderwatch::end_monitor();
  pthread_exit(nullptr);
}
