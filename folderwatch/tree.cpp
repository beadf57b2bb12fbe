// The watch tree: places each watch the kernel gives under its parent, walks new directories,
// drops what left, and checks the tree against the file system when events were lost or the
// kernel named a watch that the tree placed elsewhere. Every kernel call goes through
// State::kernel.
#include "tree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

namespace folderwatch {

namespace {

// The directory open as `dir` is the one a node stands for.
bool same_dir(State& s, int dir, const Node& node) {
  const auto id = s.kernel->identify(dir);
  return id && *id == node.id;
}

// Detaches a node and everything below it from the tree and removes their watches; returns
// their descriptors.
std::set<int> take_subtree(State& s, int wd) {
  std::vector<int> dropped{wd};
  unlink_node(s, wd);
  for (size_t i = 0; i < dropped.size(); ++i) {
    const auto it = s.nodes.find(dropped[i]);
    for (const auto& child : it->second.children) dropped.push_back(child.second);
    s.nodes.erase(it);
    s.unwalked.erase(dropped[i]);
    s.kernel->remove_watch(dropped[i]);
  }
  s.released = true;
  return {dropped.begin(), dropped.end()};
}

// What one walk found: what could not be watched, and where it took nodes from.
struct Walk {
  std::vector<std::pair<std::string, int>> failures;  // path, errno
  bool at_limit = false;  // the watch limit was reached: the walk stopped
  // Where the walk took nodes from that their events had not moved: the host rescans there.
  std::vector<std::string> reparented;

  void note(const std::string& path, int error) {
    failures.emplace_back(path, error);
    at_limit = at_limit || error == ENOSPC;
  }
};

// Places the watch `wd` of a directory at `name` under `parent`; false when the walk is not to
// go below it. A head of a tree (parent kTop) never moves a watch that another tree holds, and a
// descriptor that the kernel gives to another directory marks the tree stale.
bool place(State& s, int wd, int parent, const std::string& name, DirId id, Arrival arrival,
           Walk& walk, Reports& out) {
  const auto it = s.nodes.find(wd);
  if (it == s.nodes.end()) {
    s.nodes.emplace(wd, Node{kTop, name, {}, id});
    link_node(s, wd, parent, name, "", out);
    if (s.changed != nullptr && s.nodes.count(wd) != 0) s.changed->push_back(path_of(s, wd));
    return true;
  }
  Node& node = it->second;
  if (!(node.id == id)) {
    doubt(s, path_of(s, wd));  // the kernel reused a descriptor the tree still holds
    return false;
  }
  if (parent == kTop || (node.parent == parent && node.name == name)) return true;
  // Another tree's root, now inside this one, is taken in, and so is a directory that an event
  // says arrived here. One that the walk below an arrival finds, but that still stands where the
  // tree holds it, moved here later: its move is among the events on their way, and the events
  // before that still name its old place. One that left its old place is taken in too: it may
  // have come by way of an unwatched directory, and no move would ever bring it here.
  const bool moved = arrival == Arrival::Moved;
  if (node.parent != kTop && !moved && stands_at(s, wd, node.parent, node.name)) return false;
  const std::string was = path_of(s, wd);
  if (moved && node.parent != kTop) walk.reparented.push_back(was);
  unlink_node(s, wd);
  link_node(s, wd, parent, name, was, out);
  return s.nodes.count(wd) != 0;
}

// Gone before it could be examined: the event of its removal follows.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

// Watches the directory open as `dir` at `name` under `parent`, and every directory below it.
// Directories are reached through their parents' descriptors, so no path length limit applies.
// Returns the watch.
std::optional<int> watch_tree(State& s, Fd dir, int parent, const std::string& name,
                              const std::string& path, Arrival arrival, Walk& walk, Reports& out) {
  const auto id = s.kernel->identify(dir.get());
  const int wd = id ? s.kernel->add_watch(dir.get()) : -1;
  if (wd < 0) {
    if (!vanished(errno)) walk.note(path, errno);
    return std::nullopt;
  }
  if (!place(s, wd, parent, name, *id, arrival, walk, out)) return std::nullopt;
  for (const std::string& entry : s.kernel->subdirs(dir.get())) {
    if (walk.at_limit) break;
    Fd child = s.kernel->open_child(dir.get(), entry);
    const std::string child_path = path + "/" + entry;
    if (child) {
      watch_tree(s, std::move(child), wd, entry, child_path, Arrival::Created, walk, out);
    } else if (!vanished(errno) && errno != ELOOP) {
      walk.note(child_path, errno);
    }
  }
  return wd;
}

std::string unwatched_reason(const std::string& path, int error) {
  return "cannot watch " + path + ": " +
         (error == ENOSPC
              ? "the inotify watch limit is reached; raise the sysctl fs.inotify.max_user_watches"
              : strerror(error));
}

void say_unwatched(const std::string& path, int error) {
  fprintf(stderr, "folderwatch: %s\n", unwatched_reason(path, error).c_str());
}

// One line per directory that could not be watched, and a rescan request for each folder
// whose view is incomplete because of it; of the watch limit, a folder hears once a burst.
void announce(State& s, const Walk& walk, Reports& out) {
  std::set<int64_t> told;
  for (const auto& [path, error] : walk.failures) {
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

// Opens the directory of the watch `wd` by its path; none when the path does not lead to it:
// it moved or went, and the events that tell are on their way.
Fd open_node(State& s, int wd) {
  Fd dir = s.kernel->open_dir(path_of(s, wd));
  return dir && !same_dir(s, dir.get(), s.nodes.at(wd)) ? Fd() : std::move(dir);
}

// Drops a node that the check against the disk found out of date; the host rescans what the
// tree had there.
void drop_stale(State& s, int wd, Reports& out) {
  if (s.changed != nullptr) s.changed->push_back(path_of(s, wd));
  drop(s, wd, out);
}

// Drops every node below the open `dir` (the directory of `wd`) whose name no longer leads to
// the directory it stands for.
void verify_below(State& s, int wd, int dir, Reports& out) {
  const std::map<std::string, int> children = s.nodes.at(wd).children;
  for (const auto& [name, child] : children) {
    Fd sub = s.kernel->open_child(dir, name);
    if (!sub || !same_dir(s, sub.get(), s.nodes.at(child))) {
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

}  // namespace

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

std::optional<int> child_of(const State& s, int parent, const std::string& name) {
  const auto& children = s.nodes.at(parent).children;
  const auto it = children.find(name);
  if (it == children.end()) return std::nullopt;
  return it->second;
}

std::optional<int> node_at(const State& s, const std::string& path) {
  for (const auto& [wd, node] : s.nodes) {
    if (node.parent != kTop || !root_contains(node.name, path)) continue;
    std::optional<int> at = wd;
    size_t start = node.name.size() + 1;
    while (at && start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) at = child_of(s, *at, path.substr(start, end - start));
      start = end + 1;
    }
    if (at) return at;
  }
  return std::nullopt;
}

bool below(const State& s, int wd, int ancestor) {
  for (int at = wd; at != kTop; at = s.nodes.at(at).parent) {
    if (at == ancestor) return true;
  }
  return false;
}

bool stands_at(State& s, int wd, int parent, const std::string& name) {
  Fd dir = s.kernel->open_dir(path_of(s, parent));
  Fd child = dir ? s.kernel->open_child(dir.get(), name) : Fd();
  return child && same_dir(s, child.get(), s.nodes.at(wd));
}

void unlink_node(State& s, int wd) {
  Node& node = s.nodes.at(wd);
  if (node.parent == kTop) return;
  auto& siblings = s.nodes.at(node.parent).children;
  const auto it = siblings.find(node.name);
  if (it != siblings.end() && it->second == wd) siblings.erase(it);
  node.parent = kTop;
}

void link_node(State& s, int wd, int parent, const std::string& name, const std::string& was,
               Reports& out) {
  if (s.nodes.count(wd) == 0) return;
  s.nodes.at(wd).name = name;
  if (parent == kTop) return;
  if (s.nodes.count(parent) == 0 || below(s, parent, wd)) {
    doubt(s, was);
    return forget(s, wd);
  }
  const auto there = child_of(s, parent, name);
  if (there && *there != wd) drop(s, *there, out);
  s.nodes.at(wd).parent = parent;
  s.nodes.at(parent).children[name] = wd;
}

void drop(State& s, int wd, Reports& out) {
  const std::set<int> dropped = take_subtree(s, wd);
  for (auto& [id, f] : s.folders) {
    if (dropped.count(f.wd) == 0) continue;
    if (f.gone) {
      f.wd = -1;
    } else {
      root_gone(id, f, out);
    }
  }
}

void forget(State& s, int wd) {
  const std::set<int> dropped = take_subtree(s, wd);
  for (auto& entry : s.folders) {
    if (dropped.count(entry.second.wd) != 0) entry.second.wd = -1;
  }
}

void doubt(State& s, const std::string& path) { s.doubted.push_back(path); }

// A moved directory that the tree holds elsewhere is taken from there; the host, whose scans saw
// it at neither place, then rescans. While the path of `parent` leads elsewhere, its walk waits
// for the move that shows where `parent` went: a walk by that path would place what stands
// there now under the wrong directory.
void watch_child(State& s, int parent, const std::string& name, Arrival arrival, Reports& out) {
  Fd dir = open_node(s, parent);
  if (!dir) {
    s.unwalked[parent][name] = arrival;
    return;
  }
  const std::string parent_path = path_of(s, parent);
  Fd child = s.kernel->open_child(dir.get(), name);
  if (!child) return;  // gone again, or not a directory any more
  Walk walk;
  const std::string path = parent_path + "/" + name;
  watch_tree(s, std::move(child), parent, name, path, arrival, walk, out);
  if (!walk.reparented.empty()) {
    walk.reparented.push_back(path);
    rescan_paths(s, walk.reparented, kReparented, out);
  }
  if (walk.at_limit) s.missed.insert(path);
  announce(s, walk, out);
}

// The folders were told of the limit already. What is watched now may have changed meanwhile:
// the host rescans it.
void retry_missed(State& s, Reports& out) {
  s.released = false;
  std::set<std::string> waiting;
  waiting.swap(s.missed);
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    const std::string& path = *it;
    const size_t cut = path.rfind('/');
    const auto parent = node_at(s, path.substr(0, cut));
    if (!parent) continue;  // its place went, and with it what was missed
    if (const auto* folder = folder_of(s, path)) s.told_limit.insert(folder->first);
    watch_child(s, *parent, path.substr(cut + 1), Arrival::Created, out);
    if (s.missed.count(path) != 0) {
      // At the limit again: the rest waits for the next release.
      s.missed.insert(std::next(it), waiting.end());
      return;
    }
    rescan_paths(s, {path}, kLimit, out);
  }
}

bool watch_folder(State& s, Folder& f, Reports& out, std::string* why) {
  Walk walk;
  const std::string root = without_slash(f.root);
  Fd dir = s.kernel->open_dir(root);
  if (!dir) {
    walk.note(root, errno);
  } else {
    f.wd =
        watch_tree(s, std::move(dir), kTop, root, root, Arrival::Created, walk, out).value_or(-1);
  }
  for (const auto& [path, error] : walk.failures) say_unwatched(path, error);
  const bool whole = f.wd != -1 && walk.failures.empty();
  if (!whole && why != nullptr) {
    *why = walk.failures.empty()
               ? "cannot watch " + root
               : unwatched_reason(walk.failures.front().first, walk.failures.front().second);
  }
  return whole;
}

// Nodes whose names no longer lead to their directories are dropped, directories made
// meanwhile are watched, and a root that went is announced. After lost events every folder is
// rescanned by the host; otherwise only the subtrees that the check found different and those
// that the tree had wrong, so that a folder whose tree was not touched is not told.
void reconcile(State& s, Cause cause, Reports& out) {
  s.unwalked.clear();  // the walks from the roots below see everything
  std::vector<std::string> changed;
  for (std::string& path : s.doubted) {
    if (!path.empty()) changed.push_back(std::move(path));
  }
  s.doubted.clear();
  s.changed = &changed;
  std::vector<int> heads;
  for (const auto& [wd, node] : s.nodes) {
    if (node.parent == kTop) heads.push_back(wd);
  }
  for (const int wd : heads) {
    Fd dir = s.kernel->open_dir(s.nodes.at(wd).name);
    if (!dir || !same_dir(s, dir.get(), s.nodes.at(wd))) {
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

void rewatch(State& s, Reports& out) {
  for (const auto& entry : s.nodes) s.kernel->remove_watch(entry.first);
  s.nodes.clear();
  s.unwalked.clear();
  s.doubted.clear();
  rewalk_folders(s, kStale, out);
}

// Other directories follow the moved-from and moved-to events of their parents.
void moved_self(State& s, int wd, Reports& out) {
  for (auto& [id, f] : s.folders) {
    if (f.wd != wd || f.gone) continue;
    Fd dir = s.kernel->open_dir(without_slash(f.root));
    if (dir && same_dir(s, dir.get(), s.nodes.at(wd))) continue;
    if (s.nodes.at(wd).parent == kTop) return drop(s, wd, out);
    root_gone(id, f, out);
  }
}

}  // namespace folderwatch
