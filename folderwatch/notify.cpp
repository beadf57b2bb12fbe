// The registry of watched folders and the event monitor.
//
// libinotifytools keeps global state and is not thread-safe, so one lock guards every call into
// it, the folder table and the monitor's lifecycle. The monitor waits for events without the
// lock (the library's next-event call touches only its own buffer), copies each event out of
// that buffer at once, handles it under the lock into a list of reports, and relays the reports
// after releasing the lock, so that a host callback may call back into the watcher.
#include <dirent.h>
#include <glib.h>
#include <inotifytools/inotifytools.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jni_guards.h"
#include "notify.h"

namespace {

constexpr int kMask = 962;  // IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
constexpr long kWaitSeconds = 1;    // bounds how long shutdown waits for the monitor
constexpr size_t kLookAhead = 64;   // events searched for the partner of a moved-from
constexpr auto kPairWait = std::chrono::milliseconds(20);  // for a partner not yet queued
constexpr long kDrainLimit = 1000000;  // events read at most when the monitor ends

// Watches that no longer stand for a directory inside a watched tree (it moved out, or the
// kernel dropped the watch) are renamed under this prefix, so that their old names neither
// report nor shadow a later watch of that name. Events of such a watch are dropped, and a watch
// the kernel still keeps is removed at its first event.
const std::string kRetired = "\x01retired\x01";

enum class Phase { Idle, Starting, Running, Stopping };

std::mutex watch_lock;
std::condition_variable phase_changed;
Phase phase = Phase::Idle;
pthread_t monitor;
bool monitor_joinable = false;
thread_local bool is_monitor = false;
std::atomic<int> gMonitor{0};
GHashTable* table = nullptr;
unsigned long retired_count = 0;

struct Event {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

// One call of FWCallback, or of ForceScan when `scan` is set.
struct Report {
  bool scan;
  int operation;
  int64_t id;
  std::string path;
  std::optional<std::string> new_path;
};
using Reports = std::vector<Report>;

struct Folder {
  int64_t id;
  std::string root;
};

uint32_t is_modify(uint32_t mask) { return mask & IN_MODIFY; }
uint32_t is_movedfrom(uint32_t mask) { return mask & IN_MOVED_FROM; }
uint32_t is_movedto(uint32_t mask) { return mask & IN_MOVED_TO; }
uint32_t is_create(uint32_t mask) { return mask & IN_CREATE; }
uint32_t is_remove(uint32_t mask) { return mask & IN_DELETE; }

// A real directory, not a symbolic link, stands at `path` now.
bool isdir(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string with_slash(const std::string& path) {
  return !path.empty() && path.back() == '/' ? path : path + "/";
}

gchar* key_of(int64_t id) {
  return g_strdup_printf("%llu", static_cast<unsigned long long>(id));
}

int64_t id_of(const void* key) {
  return static_cast<int64_t>(g_ascii_strtoull(static_cast<const char*>(key), nullptr, 10));
}

std::string watch_name(int wd) {
  const char* name = inotifytools_filename_from_wd(wd);
  return name != nullptr ? name : "";
}

// Whole path components: /data/a holds /data/a and /data/a/x, not /data/ab.
bool root_contains(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || (!root.empty() && root.back() == '/') ||
         path[root.size()] == '/';
}

template <typename Visit>
void for_each_folder(Visit&& visit) {
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, table);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    visit(id_of(key), std::string(static_cast<const char*>(value)));
  }
}

// The registered folder with the most specific root that holds `path`.
bool folder_of(const std::string& path, Folder& found) {
  bool any = false;
  for_each_folder([&](int64_t id, const std::string& root) {
    if (!root_contains(root, path) || (any && root.size() <= found.root.size())) return;
    found = {id, root};
    any = true;
  });
  return any;
}

std::string getRelative(const std::string& path, const std::string& root) {
  return path.substr(root.size());
}

std::string without_slash(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Resolves a change to its folder. The destination of a move that lands in another folder is
// that folder's creation; the source folder then gets the move with no new path.
void prepareOP(int operation, const std::string& path, const std::string* newPath,
               Reports& out) {
  Folder from{}, to{};
  const bool has_from = folder_of(path, from);
  const bool has_to = newPath != nullptr && folder_of(*newPath, to);
  const bool same = has_from && has_to && from.id == to.id;
  if (has_from) {
    std::optional<std::string> relative_new;
    if (same) relative_new = getRelative(*newPath, to.root);
    out.push_back({false, operation, from.id, getRelative(path, from.root), relative_new});
  }
  if (has_to && !same) {
    out.push_back({false, WATCH_OP_CREATE, to.id, without_slash(getRelative(*newPath, to.root)),
                   std::nullopt});
  }
}

// Calls `visit` with the path of each directory directly inside the open `dir`, whose path
// ends in "/", and closes it. Entries that may not be examined are skipped; false, with the walk
// cut short, when another entry could not be examined.
template <typename Visit>
bool for_each_subdirectory(DIR* dir, const std::string& prefix, Visit&& visit) {
  bool whole = true;
  while (const dirent* ent = readdir(dir)) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    const std::string child = prefix + ent->d_name;
    struct stat info;
    if (lstat(child.c_str(), &info) != 0) {
      if (errno == EACCES) continue;
      whole = false;
      break;
    }
    if (S_ISDIR(info.st_mode)) visit(child);
  }
  closedir(dir);
  return whole;
}

// The recursive removal behind inotifytools_remove_recursively; the caller holds the lock.
int remove_tree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return errno == ENOTDIR ? inotifytools_remove_watch_by_filename(path.c_str()) : 0;
  }
  const std::string prefix = with_slash(path);
  if (!for_each_subdirectory(dir, prefix, [](const std::string& child) { remove_tree(child); })) {
    return 0;
  }
  // The library names a directory's watch with a trailing "/".
  return inotifytools_remove_watch_by_filename(prefix.c_str());
}

// Watches the directories of a tree that have no watch: after lost events, those made meanwhile
// were never seen.
void watch_missing(const std::string& path) {
  const std::string prefix = with_slash(path);
  if (inotifytools_wd_from_filename(prefix.c_str()) == -1) {
    inotifytools_watch_recursively(prefix.c_str(), kMask);
    return;
  }
  if (DIR* dir = opendir(prefix.c_str())) for_each_subdirectory(dir, prefix, watch_missing);
}

// Removes the watches of a folder's tree unless another folder still needs them: a root that
// holds this one keeps them all, and roots inside this one are watched again.
int unwatch_folder(const std::string& root) {
  Folder holder{};
  if (folder_of(root, holder)) return 1;
  const int result = remove_tree(root);
  for_each_folder([&](int64_t, const std::string& inner) {
    if (root_contains(root, inner)) inotifytools_watch_recursively(inner.c_str(), kMask);
  });
  return result;
}

// Gives every watch named `prefix` or below it a retired name.
void retire(const std::string& prefix) {
  const std::string name = kRetired + std::to_string(++retired_count) + "/";
  inotifytools_replace_filename(prefix.c_str(), name.c_str());
}

bool is_retired(const std::string& name) { return name.compare(0, kRetired.size(), kRetired) == 0; }

// Events were lost: the host rescans every folder, and directories made meanwhile are watched.
void rescan_all(Reports& out) {
  for_each_folder([&](int64_t id, const std::string& root) {
    watch_missing(root);
    out.push_back({true, 0, id, "", std::nullopt});
  });
}

// Position of the moved-to with `cookie` among the kLookAhead events from `first` on, or 0.
size_t find_partner(const std::deque<Event>& backlog, uint32_t cookie, size_t first) {
  for (size_t i = first; i < backlog.size() && i < first + kLookAhead; ++i) {
    if (is_movedto(backlog[i].mask) && backlog[i].cookie == cookie) return i + 1;
  }
  return 0;
}

// A moved-from that found no partner left every watched tree: its watches go, and the kernel's
// watches below it, which would go on reporting under the old names, are retired.
void settle(const std::string& pending_path, Reports& out) {
  if (isdir(pending_path)) {
    printf("remove dir %s\n", pending_path.c_str());
    fflush(stdout);
    remove_tree(pending_path);
  } else {
    inotifytools_remove_watch_by_filename(pending_path.c_str());
  }
  retire(pending_path);
  prepareOP(WATCH_OP_DELETE, pending_path, nullptr, out);
}

void moved(const std::string& pending_path, const std::string& action_path, Reports& out) {
  prepareOP(WATCH_OP_MOVE, pending_path, &action_path, out);
  inotifytools_replace_filename(pending_path.c_str(), action_path.c_str());
  // A directory created and renamed before its creation was handled has no watch yet.
  if (isdir(action_path) && inotifytools_wd_from_filename(action_path.c_str()) == -1) {
    inotifytools_watch_recursively(action_path.c_str(), kMask);
  }
}

void moved_from(const std::string& pending_path, uint32_t cookie, std::deque<Event>& backlog,
                Reports& out) {
  // A directory without a watch of that name stands at the source: this move is not reported.
  if (isdir(pending_path) && inotifytools_wd_from_filename(pending_path.c_str()) == -1) return;
  if (const size_t at = find_partner(backlog, cookie, 0)) {
    const Event to = backlog[at - 1];
    backlog.erase(backlog.begin() + static_cast<std::ptrdiff_t>(at - 1));
    const std::string to_dir = watch_name(to.wd);
    if (!to_dir.empty()) return moved(pending_path, to_dir + to.name + "/", out);
  }
  settle(pending_path, out);
}

void handle(const Event& event, std::deque<Event>& backlog, Reports& out) {
  if (event.mask & IN_Q_OVERFLOW) return rescan_all(out);
  const std::string dir = watch_name(event.wd);
  if (dir.empty()) return;  // its watch was removed here already
  if (is_retired(dir)) {
    if (!(event.mask & IN_IGNORED)) inotifytools_remove_watch_by_wd(event.wd);
    return;
  }
  // The kernel dropped the watch (its directory is gone); its name must not shadow a new one.
  if (event.mask & IN_IGNORED) return retire(dir);
  const std::string action_path = dir + event.name;
  if (is_movedfrom(event.mask)) {
    moved_from(action_path + "/", event.cookie, backlog, out);
  } else if (is_remove(event.mask)) {
    prepareOP(WATCH_OP_DELETE, action_path, nullptr, out);
    if (isdir(action_path)) {
      remove_tree(action_path);
    } else {
      inotifytools_remove_watch_by_filename(action_path.c_str());
    }
  } else if (is_create(event.mask) || is_movedto(event.mask)) {
    prepareOP(WATCH_OP_CREATE, action_path, nullptr, out);
    if (isdir(action_path)) inotifytools_watch_recursively(action_path.c_str(), kMask);
  } else if (is_modify(event.mask)) {
    prepareOP(WATCH_OP_MODIFY, action_path, nullptr, out);
  }
}

// Copies the next event out of the library's buffer, waiting up to `timeout` seconds (0: only
// what is queued now). Runs without the lock.
bool read_event(long timeout, std::deque<Event>& into) {
  const inotify_event* e = inotifytools_next_events(timeout, 1);
  if (e == nullptr) return false;
  into.push_back({e->wd, e->mask, e->cookie, e->len > 0 ? e->name : ""});
  return true;
}

// Whether the front event can be handled. A moved-from waits for the events behind it until its
// partner shows, kLookAhead events have passed or, when the caller may wait, kPairWait has gone
// by with nothing queued. Without `may_wait` nothing is waited for.
bool ready(std::deque<Event>& backlog, bool may_wait) {
  if (backlog.empty() && !read_event(may_wait ? kWaitSeconds : 0, backlog)) return false;
  if (!is_movedfrom(backlog.front().mask)) return true;
  const auto deadline = std::chrono::steady_clock::now() + kPairWait;
  while (find_partner(backlog, backlog.front().cookie, 1) == 0 && backlog.size() <= kLookAhead) {
    if (read_event(0, backlog)) continue;
    if (!may_wait) return false;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Reports handle_front(std::deque<Event>& backlog) {
  const Event event = std::move(backlog.front());
  backlog.pop_front();
  Reports out;
  std::lock_guard<std::mutex> hold(watch_lock);
  handle(event, backlog, out);
  return out;
}

void deliver(const Reports& reports) {
  for (const Report& r : reports) {
    if (r.scan) {
      ForceScan(r.id);
    } else {
      RelayOP(r.operation, r.id, r.path.c_str(), r.new_path ? r.new_path->c_str() : nullptr);
    }
  }
}

// Relays the front event and whatever is queued behind it, staying attached to the VM for the
// burst; returns, and so detaches, before anything would have to be waited for.
void relay_queued(std::deque<Event>& backlog) {
  halvex::AttachGuard attach(v_jvm.load());
  do {
    deliver(handle_front(backlog));
  } while (gMonitor.load() != 0 && ready(backlog, false));
}

void watch_events() {
  std::deque<Event> backlog;
  while (gMonitor.load() != 0) {
    if (ready(backlog, true)) relay_queued(backlog);
  }
}

bool start_watching() {
  std::lock_guard<std::mutex> hold(watch_lock);
  if (inotifytools_initialize() == 0) return false;
  table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  phase = Phase::Running;
  phase_changed.notify_all();
  return true;
}

// The table and the watches go with the monitor: with nobody reading, the kernel's queue would
// fill with events from the old watches and overflow under the next monitor. The library's own
// buffer is drained first, since a new instance numbers its watches afresh and must not be
// handed an old event.
void stop_watching() {
  std::lock_guard<std::mutex> hold(watch_lock);
  for (long n = 0; n < kDrainLimit && inotifytools_next_events(0, 1) != nullptr; ++n) {
  }
  inotifytools_cleanup();
  g_hash_table_destroy(table);
  table = nullptr;
}

void end_monitor() {
  std::lock_guard<std::mutex> hold(watch_lock);
  phase = Phase::Idle;
  phase_changed.notify_all();
}

// Joins a monitor that has ended; the caller holds the lock.
void reap() {
  if (!monitor_joinable) return;
  pthread_join(monitor, nullptr);
  monitor_joinable = false;
}

}  // namespace

FOLDERWATCH_EXPORT int addFolder(const char* path, int64_t id) {
  if (path == nullptr) return 0;
  std::lock_guard<std::mutex> hold(watch_lock);
  if (table == nullptr) return 0;
  g_hash_table_insert(table, key_of(id), g_strdup(path));
  return inotifytools_watch_recursively(path, kMask);
}

FOLDERWATCH_EXPORT int removeFolder(int64_t id) {
  std::lock_guard<std::mutex> hold(watch_lock);
  if (table == nullptr) return 0;
  gchar* key = key_of(id);
  const auto* value = static_cast<const char*>(g_hash_table_lookup(table, key));
  if (value == nullptr) {
    g_free(key);
    return 0;
  }
  const std::string root = value;
  g_hash_table_remove(table, key);
  g_free(key);
  return unwatch_folder(root);
}

FOLDERWATCH_EXPORT int inotifytools_remove_recursively(const char* path) {
  if (path == nullptr) return 0;
  std::lock_guard<std::mutex> hold(watch_lock);
  return remove_tree(path);
}

FOLDERWATCH_EXPORT int monitorStart() {
  std::unique_lock<std::mutex> hold(watch_lock);
  if (is_monitor) return phase == Phase::Running && gMonitor.load() != 0 ? 1 : 0;
  phase_changed.wait(hold, [] { return phase == Phase::Idle || phase == Phase::Running; });
  if (phase == Phase::Running) return 1;
  reap();
  phase = Phase::Starting;
  gMonitor.store(1);
  if (pthread_create(&monitor, nullptr, monitorThread, nullptr) != 0) {
    phase = Phase::Idle;
    gMonitor.store(0);
    return 0;
  }
  monitor_joinable = true;
  phase_changed.wait(hold, [] { return phase != Phase::Starting; });
  if (phase != Phase::Idle) return 1;
  reap();
  return 0;
}

FOLDERWATCH_EXPORT int monitorStop() {
  std::unique_lock<std::mutex> hold(watch_lock);
  gMonitor.store(0);
  if (phase == Phase::Running) phase = Phase::Stopping;
  if (is_monitor) {
    // Inside a callback: the monitor ends once the callback returns; nobody is left to join it.
    if (monitor_joinable) pthread_detach(monitor);
    monitor_joinable = false;
    return 1;
  }
  phase_changed.wait(hold, [] { return phase == Phase::Idle; });
  reap();
  return 1;
}

FOLDERWATCH_EXPORT void* monitorThread(void*) {
  is_monitor = true;
  if (!EventInit() || !start_watching()) {
    end_monitor();
    return nullptr;
  }
  watch_events();
  stop_watching();
  end_monitor();
  pthread_exit(nullptr);
}
