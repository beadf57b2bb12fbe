// The registry of watched folders and the event monitor.
//
// The kernel keys a watch by the directory's inode: a moved directory keeps its descriptor and
// every descriptor below it, and watching a directory that is watched already returns the
// descriptor it has. The watcher therefore keeps its watches as a tree keyed by descriptor, each
// node holding its parent and its own name, and computes every reported path by walking up: a
// move re-parents one node, and a dropped watch takes exactly its own subtree with it.
//
// All of the monitor's state (the inotify instance, the watch tree, the folder table and the
// monitor's lifecycle) lives in one object that is reachable only through its lock. The monitor
// reads events without the lock, copies them out of its buffer, handles each one under the lock
// into a list of reports, and relays the reports after releasing the lock, so that a host
// callback may call back into the watcher.
#include "notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "jni_guards.h"

namespace {

// The events that the host hears of (the mask 962), and IN_MOVE_SELF so that a root that is
// moved away is noticed; only directories are watched.
constexpr uint32_t kReportedEvents =
    IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
static_assert(kReportedEvents == 962, "the reported events are the mask 962");
constexpr uint32_t kMask = kReportedEvents | IN_MOVE_SELF | IN_ONLYDIR;
constexpr int kWaitMs = 250;       // bounds how long shutdown waits for the monitor
constexpr size_t kLookAhead = 64;  // events searched for the partner of a moved-from
constexpr auto kPairWait = std::chrono::milliseconds(20);  // for a partner not yet queued
constexpr int kTop = -1;  // the parent of a node that heads a watched tree

// A value that is reachable only while its lock is held.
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

enum class Phase { Idle, Starting, Running, Stopping };

// One watched directory.
struct Node {
  int parent;        // kTop for the head of a tree
  std::string name;  // the entry name; for a head, the folder root it was watched for
  std::map<std::string, int> children;
  dev_t dev;
  ino_t ino;
};

struct Folder {
  std::string root;   // exactly as the host registered it
  int wd = -1;        // the watch of the root, once there is one
  bool gone = false;  // the root was deleted or moved away: nothing is reported any more
};

struct State {
  Phase phase = Phase::Idle;
  pthread_t monitor{};
  bool monitor_joinable = false;
  bool open = false;  // the monitor has an inotify instance and takes registrations
  int fd = -1;
  std::map<int64_t, Folder> folders;
  std::unordered_map<int, Node> nodes;
  // The tree was found out of date: the kernel named a watch that the tree places elsewhere.
  // The paths that the tree had for what it got wrong are rescanned by the host.
  bool stale = false;
  std::vector<std::string> doubted;
  // While the tree is checked against the disk: where it was found to differ.
  std::vector<std::string>* changed = nullptr;
  // Where a walk took nodes from that their events had not moved: the host rescans there too.
  std::vector<std::string> reparented;
  // Walks that the watch limit cut short, by the path they started from: walked again once
  // watches are released. The folders told of the limit in this burst are not told again in it.
  std::set<std::string> missed;
  bool released = false;
  std::set<int64_t> told_limit;
  // Directories that arrived in a watched one while its path led elsewhere, by the watch they
  // arrived in: walked once a move shows where that one is. The flag is watch_child's `moved`.
  std::map<int, std::map<std::string, bool>> unwalked;
};

Synchronized<State> state;
thread_local bool is_monitor = false;
std::atomic<int> gMonitor{0};

struct Event {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

// One call of FWCallback; of ForceScan for the whole folder; or of the narrow request for the
// subtree at `path`, which a host without it gets as ForceScan.
enum class Kind { Event, Scan, ScanPath };
struct Report {
  Kind kind;
  int operation;
  int64_t id;
  std::string path;
  std::optional<std::string> new_path;
};
using Reports = std::vector<Report>;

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

std::string without_slash(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Opens the directory `path`; a path longer than the kernel takes in one piece is opened one
// component at a time.
int open_dir(const std::string& path) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (path.size() < PATH_MAX) return open(path.c_str(), flags);
  int dir = open(path[0] == '/' ? "/" : ".", flags);
  for (size_t start = 0; dir >= 0 && start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      const int next = openat(dir, path.substr(start, end - start).c_str(), flags);
      close(dir);
      dir = next;
    }
    start = end + 1;
  }
  return dir;
}

// The directory `name` inside the open `dir`, never through a symbolic link.
int open_child(int dir, const std::string& name) {
  return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The directory open as `dir` is the one a node stands for.
bool same_dir(int dir, const Node& node) {
  struct stat info;
  return fstat(dir, &info) == 0 && info.st_dev == node.dev && info.st_ino == node.ino;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---- The folder table ----

// Whole path components: /data/a holds /data/a and /data/a/x, not /data/ab.
bool root_contains(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || (!root.empty() && root.back() == '/') ||
         path[root.size()] == '/';
}

// The folder with the most specific root that holds `path`, or null when that folder's root
// went: a root that went still holds its paths, so an enclosing folder never hears of them.
const std::pair<const int64_t, Folder>* folder_of(const State& s, const std::string& path) {
  const std::pair<const int64_t, Folder>* found = nullptr;
  for (const auto& entry : s.folders) {
    const Folder& f = entry.second;
    if (!root_contains(f.root, path)) continue;
    if (found == nullptr || f.root.size() > found->second.root.size() ||
        (f.root.size() == found->second.root.size() && found->second.gone)) {
      found = &entry;
    }
  }
  return found != nullptr && !found->second.gone ? found : nullptr;
}

std::string getRelative(const std::string& path, const std::string& root) {
  return path.substr(root.size());
}

// Resolves a change to its folder. The destination of a move that lands in another folder is
// that folder's creation; the source folder then gets the move with no new path.
void prepareOP(const State& s, int operation, const std::string& path, const std::string* newPath,
               Reports& out) {
  const auto* from = folder_of(s, path);
  const auto* to = newPath != nullptr ? folder_of(s, *newPath) : nullptr;
  const bool same = from != nullptr && from == to;
  if (from != nullptr) {
    std::optional<std::string> relative_new;
    if (same) relative_new = getRelative(*newPath, to->second.root);
    out.push_back(
        {Kind::Event, operation, from->first, getRelative(path, from->second.root), relative_new});
  }
  if (to != nullptr && !same) {
    out.push_back({Kind::Event, WATCH_OP_CREATE, to->first,
                   without_slash(getRelative(*newPath, to->second.root)), std::nullopt});
  }
}

// Why a folder is told to rescan. Counted for the soak, which prints the counts when the
// environment has HALVEX_WATCH_COUNTS=1.
enum Cause : size_t { kStale, kUndecidable, kReparented, kLimit, kOverflow, kRootGone, kCauses };
const char* const kCauseNames[kCauses] = {"stale watch", "undecidable move", "reparented walk",
                                          "watch limit", "overflow",         "root gone"};
std::array<std::atomic<long>, kCauses> rescans{};

// A rescan request: of the subtree at `relative`, or of the whole folder for its root.
void ask_rescan(int64_t id, const std::string& relative, Cause cause, Reports& out) {
  ++rescans[cause];
  const bool whole = relative.empty() || relative == "/";
  out.push_back({whole ? Kind::Scan : Kind::ScanPath, 0, id, whole ? "" : relative, std::nullopt});
}

void force_scan(int64_t id, Cause cause, Reports& out) { ask_rescan(id, "", cause, out); }

// ---- The watch tree ----

std::string path_of(const State& s, int wd) {
  std::vector<const std::string*> names;
  for (int at = wd; at != kTop;) {
    const Node& node = s.nodes.at(at);
    names.push_back(&node.name);
    at = node.parent;
  }
  std::string path = *names.back();
  for (auto it = names.rbegin() + 1; it != names.rend(); ++it) path += "/" + **it;
  return path;
}

int child_of(const State& s, int parent, const std::string& name) {
  const auto& children = s.nodes.at(parent).children;
  const auto it = children.find(name);
  return it != children.end() ? it->second : -1;
}

// Detaches a node from its parent; it heads nothing until it is linked in again.
void unlink_node(State& s, int wd) {
  Node& node = s.nodes.at(wd);
  if (node.parent == kTop) return;
  auto& siblings = s.nodes.at(node.parent).children;
  const auto it = siblings.find(node.name);
  if (it != siblings.end() && it->second == wd) siblings.erase(it);
  node.parent = kTop;
}

// A root whose watch went: the host must rescan, and nothing more is reported for it.
void root_gone(int64_t id, Folder& f, Reports& out) {
  f.gone = true;
  f.wd = -1;
  fprintf(stderr,
          "folderwatch: the root of folder %lld, %s, was deleted or moved away; it is no longer "
          "watched until the folder is added again\n",
          static_cast<long long>(id), f.root.c_str());
  force_scan(id, kRootGone, out);
}

// Forgets a node and everything below it and removes their watches (the kernel may have
// dropped some itself; removing those again is harmless). With `out`, a folder whose root was
// among them is announced as gone.
void drop(State& s, int wd, Reports* out) {
  std::vector<int> dropped{wd};
  unlink_node(s, wd);
  for (size_t i = 0; i < dropped.size(); ++i) {
    const auto it = s.nodes.find(dropped[i]);
    for (const auto& child : it->second.children) dropped.push_back(child.second);
    s.nodes.erase(it);
    s.unwalked.erase(dropped[i]);
    inotify_rm_watch(s.fd, dropped[i]);
  }
  s.released = true;
  const std::set<int> set(dropped.begin(), dropped.end());
  for (auto& [id, f] : s.folders) {
    if (set.count(f.wd) == 0) continue;
    if (out != nullptr && !f.gone) {
      root_gone(id, f, *out);
    } else {
      f.wd = -1;
    }
  }
}

bool below(const State& s, int wd, int ancestor) {
  for (int at = wd; at != kTop; at = s.nodes.at(at).parent) {
    if (at == ancestor) return true;
  }
  return false;
}

// The tree is out of date at `path` (absolute), which it had for something that is not there.
void doubt(State& s, const std::string& path) {
  s.stale = true;
  if (!path.empty()) s.doubted.push_back(path);
}

// Links the detached node `wd`, whose path was `was`, in at `name` under `parent`; a directory
// that stood there was replaced by it. A parent below the node itself can only come from a tree
// that went stale: the node goes, and the tree is checked against the file system.
void link_node(State& s, int wd, int parent, const std::string& name, const std::string& was,
               Reports& out) {
  if (s.nodes.count(wd) == 0) return;
  s.nodes.at(wd).name = name;
  if (parent == kTop) return;
  if (s.nodes.count(parent) == 0 || below(s, parent, wd)) {
    doubt(s, was);
    return drop(s, wd, nullptr);
  }
  const int there = child_of(s, parent, name);
  if (there != -1 && there != wd) drop(s, there, &out);
  s.nodes.at(wd).parent = parent;
  s.nodes.at(parent).children[name] = wd;
}

// Whether the directory at `name` in the watched directory `parent` is the one `wd` stands for.
bool stands_at(const State& s, int wd, int parent, const std::string& name) {
  Fd dir(open_dir(path_of(s, parent)));
  Fd child(dir.get() >= 0 ? open_child(dir.get(), name) : -1);
  return child.get() >= 0 && same_dir(child.get(), s.nodes.at(wd));
}

// Places the watch `wd` of a directory at `name` under `parent`; false when the walk is not to
// go below it. A head of a tree (parent kTop) never moves a watch that another tree holds, and a
// descriptor that the kernel gives to another directory marks the tree stale.
bool place(State& s, int wd, int parent, const std::string& name, const struct stat& info,
           bool arrived, Reports& out) {
  const auto it = s.nodes.find(wd);
  if (it == s.nodes.end()) {
    s.nodes.emplace(wd, Node{kTop, name, {}, info.st_dev, info.st_ino});
    link_node(s, wd, parent, name, "", out);
    if (s.changed != nullptr && s.nodes.count(wd) != 0) s.changed->push_back(path_of(s, wd));
    return true;
  }
  Node& node = it->second;
  if (node.dev != info.st_dev || node.ino != info.st_ino) {
    doubt(s, path_of(s, wd));  // the kernel reused a descriptor the tree still holds
    return false;
  }
  if (parent == kTop || (node.parent == parent && node.name == name)) return true;
  // Another tree's root, now inside this one, is taken in, and so is a directory that an event
  // says arrived here. One that the walk below an arrival finds, but that still stands where the
  // tree holds it, moved here later: its move is among the events on their way, and the events
  // before that still name its old place. One that left its old place is taken in too: it may
  // have come by way of an unwatched directory, and no move would ever bring it here.
  if (node.parent != kTop && !arrived && stands_at(s, wd, node.parent, node.name)) return false;
  const std::string was = path_of(s, wd);
  if (arrived && node.parent != kTop) s.reparented.push_back(was);
  unlink_node(s, wd);
  link_node(s, wd, parent, name, was, out);
  return s.nodes.count(wd) != 0;
}

// What could not be watched during one walk.
struct Unwatched {
  std::vector<std::pair<std::string, int>> failures;  // path, errno
  bool at_limit = false;  // the watch limit was reached: the walk stopped

  void note(const std::string& path, int error) {
    failures.emplace_back(path, error);
    at_limit = at_limit || error == ENOSPC;
  }
};

// Gone before it could be examined: the event of its removal follows.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

int add_watch(int fd, int dir) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  return inotify_add_watch(fd, link, kMask);
}

// Watches the directory open as `dir` at `name` under `parent`, and every directory below it.
// Directories are reached through their parents' descriptors and watched through
// /proc/self/fd, so no path length limit applies. Returns the watch, or -1.
int watch_tree(State& s, int dir, int parent, const std::string& name, const std::string& path,
               bool arrived, Unwatched& missed, Reports& out) {
  struct stat info;
  const int wd = fstat(dir, &info) == 0 ? add_watch(s.fd, dir) : -1;
  if (wd < 0) {
    if (!vanished(errno)) missed.note(path, errno);
    close(dir);
    return -1;
  }
  if (!place(s, wd, parent, name, info, arrived, out)) {
    close(dir);
    return -1;
  }
  DIR* list = fdopendir(dir);
  if (list == nullptr) {
    close(dir);
    return wd;
  }
  while (const dirent* ent = readdir(list)) {
    if (missed.at_limit) break;
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN) continue;
    const int child = open_child(dirfd(list), ent->d_name);
    const std::string child_path = path + "/" + ent->d_name;
    if (child >= 0) {
      watch_tree(s, child, wd, ent->d_name, child_path, false, missed, out);
    } else if (!vanished(errno) && errno != ELOOP) {
      missed.note(child_path, errno);
    }
  }
  closedir(list);
  return wd;
}

void say_unwatched(const std::string& path, int error) {
  if (error == ENOSPC) {
    fprintf(stderr,
            "folderwatch: cannot watch %s: the inotify watch limit is reached; raise the sysctl "
            "fs.inotify.max_user_watches\n",
            path.c_str());
  } else {
    fprintf(stderr, "folderwatch: cannot watch %s: %s\n", path.c_str(), strerror(error));
  }
}

// One line per directory that could not be watched, and a rescan request for each folder
// whose view is incomplete because of it; of the watch limit, a folder hears once a burst.
void announce(State& s, const Unwatched& missed, Reports& out) {
  std::set<int64_t> told;
  for (const auto& [path, error] : missed.failures) {
    const auto* folder = folder_of(s, path);
    if (error == ENOSPC && folder != nullptr && !s.told_limit.insert(folder->first).second) {
      continue;
    }
    say_unwatched(path, error);
    if (folder != nullptr && told.insert(folder->first).second) {
      force_scan(folder->first, kLimit, out);
    }
  }
}

// A request to rescan each of `paths` (absolute), for the folder that holds it; a subtree inside
// another one asked for is left out.
void rescan_paths(const State& s, const std::vector<std::string>& paths, Cause cause,
                  Reports& out) {
  std::set<std::pair<int64_t, std::string>> asked;
  for (const std::string& path : paths) {
    const auto* folder = folder_of(s, path);
    if (folder == nullptr) continue;
    asked.emplace(folder->first, without_slash(getRelative(path, folder->second.root)));
  }
  std::map<int64_t, std::vector<std::string>> told;
  for (const auto& [id, relative] : asked) {
    std::vector<std::string>& kept = told[id];
    const bool inside = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      return k.empty() || k == "/" || relative.compare(0, k.size() + 1, k + "/") == 0;
    });
    if (inside) continue;
    kept.push_back(relative);
    ask_rescan(id, relative, cause, out);
  }
}

// Opens the directory of the watch `wd` by its path, or -1 when the path does not lead to it:
// it moved or went, and the events that tell are on their way.
int open_node(const State& s, int wd) {
  const int dir = open_dir(path_of(s, wd));
  if (dir < 0 || same_dir(dir, s.nodes.at(wd))) return dir;
  close(dir);
  return -1;
}

// Watches a directory that appeared at `name` in the watched directory `parent`, created or,
// with `moved`, moved there. A moved directory that the tree holds elsewhere is taken from
// there; the host, whose scans saw it at neither place, then rescans. While the path of `parent`
// leads elsewhere, its walk waits for the move that shows where `parent` went: a walk by that
// path would place what stands there now under the wrong directory.
void watch_child(State& s, int parent, const std::string& name, bool moved, Reports& out) {
  Fd dir(open_node(s, parent));
  if (dir.get() < 0) {
    s.unwalked[parent][name] = moved;
    return;
  }
  const std::string parent_path = path_of(s, parent);
  const int child = open_child(dir.get(), name);
  if (child < 0) return;  // gone again, or not a directory any more
  Unwatched missed;
  const std::string path = parent_path + "/" + name;
  s.reparented.clear();
  watch_tree(s, child, parent, name, path, moved, missed, out);
  if (!s.reparented.empty()) {
    s.reparented.push_back(path);
    rescan_paths(s, s.reparented, kReparented, out);
  }
  if (missed.at_limit) s.missed.insert(path);
  announce(s, missed, out);
}

// The node of the watched directory at `path`, found by its names, or -1.
int node_at(const State& s, const std::string& path) {
  for (const auto& [wd, node] : s.nodes) {
    if (node.parent != kTop || !root_contains(node.name, path)) continue;
    int at = wd;
    size_t start = node.name.size() + 1;
    while (at != -1 && start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) at = child_of(s, at, path.substr(start, end - start));
      start = end + 1;
    }
    if (at != -1) return at;
  }
  return -1;
}

// Walks again, once watches were released, what the watch limit cut short; the folders were
// told of it already. What is watched now may have changed meanwhile: the host rescans it.
void retry_missed(State& s, Reports& out) {
  s.released = false;
  std::set<std::string> waiting;
  waiting.swap(s.missed);
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    const std::string& path = *it;
    const size_t cut = path.rfind('/');
    const int parent = node_at(s, path.substr(0, cut));
    if (parent == -1) continue;  // its place went, and with it what was missed
    if (const auto* folder = folder_of(s, path)) s.told_limit.insert(folder->first);
    watch_child(s, parent, path.substr(cut + 1), false, out);
    if (s.missed.count(path) != 0) {
      // At the limit again: the rest waits for the next release.
      s.missed.insert(std::next(it), waiting.end());
      return;
    }
    rescan_paths(s, {path}, kLimit, out);
  }
}

// Watches a folder's tree; false, with a line for each directory missed, when not all of it is.
bool watch_folder(State& s, Folder& f, Reports& out) {
  Unwatched missed;
  const std::string root = without_slash(f.root);
  const int dir = open_dir(root);
  if (dir < 0) {
    missed.note(root, errno);
  } else {
    f.wd = watch_tree(s, dir, kTop, root, root, false, missed, out);
  }
  for (const auto& [path, error] : missed.failures) say_unwatched(path, error);
  return f.wd != -1 && missed.failures.empty();
}

// Drops a node that the check against the disk found out of date; the host rescans what the
// tree had there.
void drop_stale(State& s, int wd, Reports& out) {
  if (s.changed != nullptr) s.changed->push_back(path_of(s, wd));
  drop(s, wd, &out);
}

// Drops every node below the open `dir` (the directory of `wd`) whose name no longer leads to
// the directory it stands for.
void verify_below(State& s, int wd, int dir, Reports& out) {
  const std::map<std::string, int> children = s.nodes.at(wd).children;
  for (const auto& [name, child] : children) {
    Fd sub(open_child(dir, name));
    if (sub.get() < 0 || !same_dir(sub.get(), s.nodes.at(child))) {
      drop_stale(s, child, out);
    } else {
      verify_below(s, child, sub.get(), out);
    }
  }
}

// Walks every folder that still reports from its root, watching what is not watched yet, and has
// the host rescan each.
void rewalk_folders(State& s, Cause cause, Reports& out) {
  for (auto& [id, f] : s.folders) {
    if (f.gone) continue;
    watch_folder(s, f, out);
    force_scan(id, cause, out);
  }
}

// After lost events, or once the tree was found out of date, it is checked against the file
// system: nodes whose names no longer lead to their directories are dropped, directories made
// meanwhile are watched, and a root that went is announced. After lost events every folder is
// rescanned by the host; otherwise only the subtrees that the check found different and those
// that the tree had wrong, so that a folder whose tree was not touched is not told.
void reconcile(State& s, Cause cause, Reports& out) {
  s.stale = false;
  s.unwalked.clear();  // the walks from the roots below see everything
  std::vector<std::string> changed;
  changed.swap(s.doubted);
  s.changed = &changed;
  std::vector<int> heads;
  for (const auto& [wd, node] : s.nodes) {
    if (node.parent == kTop) heads.push_back(wd);
  }
  for (const int wd : heads) {
    Fd dir(open_dir(s.nodes.at(wd).name));
    if (dir.get() < 0 || !same_dir(dir.get(), s.nodes.at(wd))) {
      drop_stale(s, wd, out);
    } else {
      verify_below(s, wd, dir.get(), out);
    }
  }
  if (cause == kOverflow) {
    s.changed = nullptr;
    return rewalk_folders(s, cause, out);
  }
  for (auto& entry : s.folders) {
    if (!entry.second.gone) watch_folder(s, entry.second, out);
  }
  s.changed = nullptr;
  rescan_paths(s, changed, cause, out);
}

// Watches every folder afresh, and has the host rescan each: for a tree that cannot be trusted.
void rewatch(State& s, Reports& out) {
  for (const auto& entry : s.nodes) inotify_rm_watch(s.fd, entry.first);
  s.nodes.clear();
  s.unwalked.clear();
  s.stale = false;
  s.doubted.clear();
  rewalk_folders(s, kStale, out);
}

// A watched directory was moved: a root that its path no longer names is gone. Other
// directories follow the moved-from and moved-to events of their parents.
void moved_self(State& s, int wd, Reports& out) {
  for (auto& [id, f] : s.folders) {
    if (f.wd != wd || f.gone) continue;
    Fd dir(open_dir(without_slash(f.root)));
    if (dir.get() >= 0 && same_dir(dir.get(), s.nodes.at(wd))) continue;
    if (s.nodes.at(wd).parent == kTop) return drop(s, wd, &out);
    root_gone(id, f, out);
  }
}

// ---- Events ----

// Position of the moved-to with `cookie` among the kLookAhead events from `first` on, or 0.
size_t find_partner(const std::deque<Event>& backlog, uint32_t cookie, size_t first) {
  for (size_t i = first; i < backlog.size() && i < first + kLookAhead; ++i) {
    if (is_movedto(backlog[i].mask) && backlog[i].cookie == cookie) return i + 1;
  }
  return 0;
}

Event take(std::deque<Event>& backlog, size_t at) {
  Event e = backlog[at];
  backlog.erase(backlog.begin() + static_cast<std::ptrdiff_t>(at));
  return e;
}

// Drops the node at `name` in `parent` after its directory left there. A directory that still
// stands there is another one that took the name since (a walk saw it): it stays.
void drop_child(State& s, int parent, const std::string& name, Reports& out) {
  const int wd = child_of(s, parent, name);
  if (wd != -1 && !stands_at(s, wd, parent, name)) drop(s, wd, &out);
}

enum class Mover { Node, Other, Unknown };

// Whether the directory that the tree has at the source of a move is the one that moved. The
// kernel queues the moved directory's IN_MOVE_SELF right behind the move, while the source's
// parent is still locked, so no later directory can take or leave the source's name before it:
// whichever shows first in the events behind the move, that IN_MOVE_SELF or an event naming the
// source, tells.
Mover mover(const std::deque<Event>& backlog, int wd, const Event& from) {
  for (const Event& e : backlog) {
    if ((e.mask & IN_MOVE_SELF) && e.wd == wd) return Mover::Node;
    if (e.wd == from.wd && e.name == from.name) return Mover::Other;
  }
  return Mover::Unknown;
}

// A directory moved from `from` to `to`, both inside watched directories. The tree is
// compared with what stands at both places now, since a walk that followed an earlier creation
// may have seen later changes already:
// - the directory the tree has at `to` stands there: the tree shows this move already (the
//   second half of an exchange, say);
// - the directory the tree has at `from` still stands there: it took the name after this move
//   (or is the moved one, back again), so the moved one is watched where it stands; the host
//   checks both ends against the disk, which shows it both as they are now;
// - the directory the tree has at `from` stands at neither place: the events behind the move
//   tell whether it is the one that moved and went on, or one that took the name and left, whose
//   own events are still to come. When they cannot tell, its watches go, whatever stands at `to`
//   is watched, and the host rescans;
// - otherwise the node moves; a directory at `to` was replaced, or, when it now stands at
//   `from`, exchanged.
void move_dir(State& s, const Event& from, const Event& to, const std::deque<Event>& backlog,
              const std::string& from_path, const std::string& to_path, Reports& out) {
  const int wd = child_of(s, from.wd, from.name);
  const int there = child_of(s, to.wd, to.name);
  if (there != -1 && there != wd && stands_at(s, there, to.wd, to.name)) return;
  if (wd != -1 && stands_at(s, wd, from.wd, from.name)) {
    return watch_child(s, to.wd, to.name, true, out);
  }
  if (wd == -1) return watch_child(s, to.wd, to.name, true, out);
  if (!stands_at(s, wd, to.wd, to.name)) {
    switch (mover(backlog, wd, from)) {
      case Mover::Node:
        break;
      case Mover::Other:
        return watch_child(s, to.wd, to.name, true, out);
      case Mover::Unknown:
        // A destination that the tree has below the node is out of date as well; the check
        // against the disk has every folder rescanned.
        if (below(s, to.wd, wd)) {
          doubt(s, without_slash(from_path));
          return doubt(s, without_slash(to_path));
        }
        rescan_paths(s, {from_path, to_path}, kUndecidable, out);
        drop(s, wd, &out);
        return watch_child(s, to.wd, to.name, true, out);
    }
  }
  unlink_node(s, wd);
  if (there != -1 && there != wd && stands_at(s, there, from.wd, from.name)) {
    unlink_node(s, there);
    link_node(s, there, from.wd, from.name, without_slash(to_path), out);
  }
  link_node(s, wd, to.wd, to.name, without_slash(from_path), out);
}

// Walks what arrived in directories whose paths led elsewhere, after a move was handled.
void walk_unwalked(State& s, Reports& out) {
  const auto waiting = std::move(s.unwalked);
  s.unwalked.clear();
  for (const auto& [wd, names] : waiting) {
    if (s.nodes.count(wd) == 0) continue;
    for (const auto& [name, moved] : names) watch_child(s, wd, name, moved, out);
  }
}

// A moved-from that found no partner left every watched tree: its watches go.
void settle(State& s, const Event& from, const std::string& from_path, Reports& out) {
  if (isdir(from_path)) {
    // Deliberate: this one line on stdout is part of the watcher's published behaviour.
    printf("remove dir %s\n", from_path.c_str());
    fflush(stdout);
  }
  // Reported before the watches go, so that a root that leaves with them hears of it first.
  prepareOP(s, WATCH_OP_DELETE, from_path, nullptr, out);
  if (from.mask & IN_ISDIR) drop_child(s, from.wd, from.name, out);
}

// The kernel dropped the watch: its directory is gone. A root inside another watched tree is
// reported deleted to its own folder before the folder goes silent, as its parent's deletion
// event, which may come later, would have reported it.
void ignored(State& s, int wd, Reports& out) {
  const bool heads_root = std::any_of(s.folders.begin(), s.folders.end(), [wd](const auto& entry) {
    return entry.second.wd == wd && !entry.second.gone;
  });
  if (heads_root && s.nodes.at(wd).parent != kTop) {
    prepareOP(s, WATCH_OP_DELETE, path_of(s, wd), nullptr, out);
  }
  drop(s, wd, &out);
}

void moved_from(State& s, const Event& from, std::deque<Event>& backlog, Reports& out) {
  const std::string from_path = path_of(s, from.wd) + "/" + from.name + "/";
  if (const size_t at = find_partner(backlog, from.cookie, 0)) {
    const Event to = take(backlog, at - 1);
    if (s.nodes.count(to.wd) != 0) {
      const std::string to_path = path_of(s, to.wd) + "/" + to.name + "/";
      prepareOP(s, WATCH_OP_MOVE, from_path, &to_path, out);
      if (from.mask & IN_ISDIR) {
        move_dir(s, from, to, backlog, from_path, to_path, out);
        walk_unwalked(s, out);
      }
      return;
    }
  }
  settle(s, from, from_path, out);
}

void handle(State& s, const Event& event, std::deque<Event>& backlog, Reports& out) {
  if (event.mask & IN_Q_OVERFLOW) return reconcile(s, kOverflow, out);
  if (s.nodes.count(event.wd) == 0) return;  // a watch that was dropped here already
  if (event.mask & IN_IGNORED) return ignored(s, event.wd, out);
  if (event.mask & IN_MOVE_SELF) return moved_self(s, event.wd, out);
  if (is_movedfrom(event.mask)) return moved_from(s, event, backlog, out);
  const std::string path = path_of(s, event.wd) + "/" + event.name;
  if (is_remove(event.mask)) {
    prepareOP(s, WATCH_OP_DELETE, path, nullptr, out);
    if (event.mask & IN_ISDIR) drop_child(s, event.wd, event.name, out);
  } else if (is_create(event.mask) || is_movedto(event.mask)) {
    prepareOP(s, WATCH_OP_CREATE, path, nullptr, out);
    if (event.mask & IN_ISDIR) watch_child(s, event.wd, event.name, false, out);
  } else if (is_modify(event.mask)) {
    prepareOP(s, WATCH_OP_MODIFY, path, nullptr, out);
  }
}

// The monitor's side of the inotify descriptor: events copied out of a buffer of reads.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Appends the next event to `into`, waiting up to `timeout_ms` (0: only what is queued now).
  bool next(int timeout_ms, std::deque<Event>& into) {
    if (at_ >= size_ && !fill(timeout_ms)) return false;
    const auto* e = reinterpret_cast<const inotify_event*>(buffer_ + at_);
    into.push_back({e->wd, e->mask, e->cookie, e->len > 0 ? e->name : ""});
    at_ += sizeof(inotify_event) + e->len;
    return true;
  }

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    const ssize_t n = read(fd_, buffer_, sizeof buffer_);
    if (n <= 0) return false;
    size_ = static_cast<size_t>(n);
    at_ = 0;
    return true;
  }

  int fd_;
  alignas(inotify_event) char buffer_[64 * 1024];
  size_t size_ = 0;
  size_t at_ = 0;
};

// Whether the front event can be handled. A moved-from waits for the events behind it until its
// partner shows, kLookAhead events have passed or, when the caller may wait, kPairWait has gone
// by with nothing queued. Without `may_wait` nothing is waited for.
bool ready(Reader& reader, std::deque<Event>& backlog, bool may_wait) {
  if (backlog.empty() && !reader.next(may_wait ? kWaitMs : 0, backlog)) return false;
  if (!is_movedfrom(backlog.front().mask)) return true;
  const auto deadline = std::chrono::steady_clock::now() + kPairWait;
  while (find_partner(backlog, backlog.front().cookie, 1) == 0 && backlog.size() <= kLookAhead) {
    if (reader.next(0, backlog)) continue;
    if (!may_wait) return false;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // What is queued behind a directory's move tells which directory moved (see mover).
  if (backlog.front().mask & IN_ISDIR) {
    while (backlog.size() <= kLookAhead && reader.next(0, backlog)) {
    }
  }
  return true;
}

Reports handle_front(std::deque<Event>& backlog) {
  const Event event = std::move(backlog.front());
  backlog.pop_front();
  Reports out;
  auto s = state.lock();
  try {
    handle(*s, event, backlog, out);
    if (s->stale) reconcile(*s, kStale, out);
    if (s->released) retry_missed(*s, out);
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
    deliver(handle_front(backlog));
  } while (gMonitor.load() != 0 && ready(reader, backlog, false));
  state.lock()->told_limit.clear();  // the burst is over
}

void watch_events(int fd) {
  Reader reader(fd);
  std::deque<Event> backlog;
  while (gMonitor.load() != 0) {
    if (ready(reader, backlog, true)) relay_queued(reader, backlog);
  }
}

// One line on stderr with the rescans of this monitor's life by cause, when the environment asks.
void say_counts() {
  const char* wanted = getenv("HALVEX_WATCH_COUNTS");
  if (wanted == nullptr || strcmp(wanted, "1") != 0) return;
  std::string line = "folderwatch: rescans by cause:";
  for (size_t c = 0; c < kCauses; ++c) {
    line +=
        std::string(c == 0 ? " " : ", ") + kCauseNames[c] + " " + std::to_string(rescans[c].load());
  }
  fprintf(stderr, "%s\n", line.c_str());
}

int start_watching() {
  for (auto& count : rescans) count.store(0);
  auto s = state.lock();
  s->fd = inotify_init1(IN_CLOEXEC);
  if (s->fd < 0) return -1;
  s->open = true;
  s->phase = Phase::Running;
  s.notify();
  return s->fd;
}

// The table and the watches go with the monitor: with nobody reading, the kernel's queue would
// fill with events from the old watches.
void stop_watching() {
  auto s = state.lock();
  close(s->fd);
  s->fd = -1;
  s->open = false;
  s->folders.clear();
  s->nodes.clear();
  s->unwalked.clear();
  s->missed.clear();
  s->told_limit.clear();
  s->stale = false;
  s->doubted.clear();
  say_counts();
}

void end_monitor() {
  auto s = state.lock();
  s->phase = Phase::Idle;
  s.notify();
}

// Joins a monitor that has ended.
void reap(State& s) {
  if (!s.monitor_joinable) return;
  pthread_join(s.monitor, nullptr);
  s.monitor_joinable = false;
}

}  // namespace

HALVEX_EXPORT int addFolder(const char* path, int64_t id) {
  if (path == nullptr) return 0;
  Reports unused;
  auto s = state.lock();
  if (!s->open) return 0;
  Folder& f = s->folders[id];
  f = Folder{path};
  return watch_folder(*s, f, unused) ? 1 : 0;
}

HALVEX_EXPORT int removeFolder(int64_t id) {
  Reports unused;
  auto s = state.lock();
  if (!s->open) return 0;
  const auto it = s->folders.find(id);
  if (it == s->folders.end()) return 0;
  const Folder removed = it->second;
  s->folders.erase(it);
  // As the removal of the watches by the root's path: 0 when no directory stands there any more.
  const int result = !removed.gone && removed.wd != -1 && isdir(without_slash(removed.root));
  // A root that lies inside another folder keeps its watches for that folder.
  for (const auto& [other, f] : s->folders) {
    if (root_contains(f.root, removed.root)) return result;
  }
  if (removed.wd != -1 && s->nodes.count(removed.wd) != 0) drop(*s, removed.wd, nullptr);
  // Roots inside the removed one are watched again.
  for (auto& [other, f] : s->folders) {
    if (!f.gone && root_contains(removed.root, f.root)) watch_folder(*s, f, unused);
  }
  return result;
}

HALVEX_EXPORT int inotifytools_remove_recursively(const char* path) {
  if (path == nullptr) return 0;
  auto s = state.lock();
  if (!s->open) return 0;
  const int wd = node_at(*s, without_slash(path));
  if (wd == -1) return 0;
  drop(*s, wd, nullptr);
  return 1;
}

HALVEX_EXPORT int monitorStart() {
  auto s = state.lock();
  if (is_monitor) return s->phase == Phase::Running && gMonitor.load() != 0 ? 1 : 0;
  s.wait([](State& v) { return v.phase == Phase::Idle || v.phase == Phase::Running; });
  if (s->phase == Phase::Running) return 1;
  reap(*s);
  s->phase = Phase::Starting;
  gMonitor.store(1);
  if (pthread_create(&s->monitor, nullptr, monitorThread, nullptr) != 0) {
    s->phase = Phase::Idle;
    gMonitor.store(0);
    return 0;
  }
  s->monitor_joinable = true;
  s.wait([](State& v) { return v.phase != Phase::Starting; });
  if (s->phase != Phase::Idle) return 1;
  reap(*s);
  return 0;
}

HALVEX_EXPORT int monitorStop() {
  auto s = state.lock();
  gMonitor.store(0);
  if (s->phase == Phase::Running) s->phase = Phase::Stopping;
  if (is_monitor) {
    // Inside a callback: the monitor ends once the callback returns; nobody is left to join it.
    if (s->monitor_joinable) pthread_detach(s->monitor);
    s->monitor_joinable = false;
    return 1;
  }
  s.wait([](State& v) { return v.phase == Phase::Idle; });
  reap(*s);
  return 1;
}

HALVEX_EXPORT void* monitorThread(void*) {
  is_monitor = true;
  const int fd = EventInit() ? start_watching() : -1;
  if (fd < 0) {
    end_monitor();
    return nullptr;
  }
  watch_events(fd);
  stop_watching();
  end_monitor();
  pthread_exit(nullptr);
}
