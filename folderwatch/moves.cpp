// The event handling: turns each inotify event into reports for its folder and keeps the watch
// tree in step, pairing a moved-from with its moved-to and deciding, for a directory's move,
// which directory moved.
#include "moves.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "folders.h"
#include "notify.h"
#include "tree.h"

namespace folderwatch {

namespace {

Event take(std::deque<Event>& backlog, size_t at) {
  Event e = backlog[at];
  backlog.erase(backlog.begin() + static_cast<std::ptrdiff_t>(at));
  return e;
}

// Drops the node at `name` in `parent` after its directory left there. A directory that still
// stands there is another one that took the name since (a walk saw it): it stays.
void drop_child(State& s, int parent, const std::string& name, Reports& out) {
  const auto wd = child_of(s, parent, name);
  if (wd && !stands_at(s, *wd, parent, name)) drop(s, *wd, out);
}

enum class Mover { Node, Other, Unknown };

// Whether the directory that the tree has at the source of a move is the one that moved. The
// kernel queues the moved directory's IN_MOVE_SELF right behind the move's IN_MOVED_FROM and
// IN_MOVED_TO, while the parents are still locked for the rename (vfs_rename in fs/namei.c calls
// fsnotify_move before lock_rename's locks are released; the moves suite shows the order), so no
// later directory can take or leave the source's name before it: whichever shows first in the
// events behind the move, that IN_MOVE_SELF or an event naming the source, tells.
Mover mover(const std::deque<Event>& backlog, int wd, const Event& from) {
  for (const Event& e : backlog) {
    if ((e.mask & IN_MOVE_SELF) && e.wd == wd) return Mover::Node;
    if (e.wd == from.wd && e.name == from.name) return Mover::Other;
  }
  return Mover::Unknown;
}

// A directory moved from `from` to `to`, both inside watched directories. The tree is compared
// with what stands at both places now, since a walk that followed an earlier creation may have
// seen later changes already:
// - another directory that the tree has at `to` stands there: the tree shows this move already
//   (the second half of an exchange, say);
// - the tree has nothing at `from`: what stands at `to` is watched as arrived;
// - the directory the tree has at `from` still stands there: it took the name after this move
//   (or is the moved one, back again), so the moved one is watched where it stands; the host
//   checks both ends against the disk, which shows it both as they are now;
// - the directory the tree has at `from` stands at neither place: the events behind the move
//   tell whether it is the one that moved and went on (it moves, as below), or one that took the
//   name and left, whose own events are still to come (what stands at `to` is watched). When
//   they cannot tell, a destination that the tree has below it marks the tree out of date at
//   both ends; otherwise its watches go, whatever stands at `to` is watched, and the host
//   rescans both ends;
// - otherwise (it stands at `to`, or the events say it moved) the node moves; another directory
//   that the tree had at `to` was replaced, or, when it now stands at `from`, exchanged.
void move_dir(State& s, const Event& from, const Event& to, const std::deque<Event>& backlog,
              const std::string& from_path, const std::string& to_path, Reports& out) {
  const auto found = child_of(s, from.wd, from.name);
  const auto there = child_of(s, to.wd, to.name);
  const bool other_there = there && there != found;
  if (other_there && stands_at(s, *there, to.wd, to.name)) return;
  if (!found) return watch_child(s, to.wd, to.name, Arrival::Moved, out);
  const int wd = *found;
  if (stands_at(s, wd, from.wd, from.name)) {
    return watch_child(s, to.wd, to.name, Arrival::Moved, out);
  }
  if (!stands_at(s, wd, to.wd, to.name)) {
    switch (mover(backlog, wd, from)) {
      case Mover::Node:
        break;
      case Mover::Other:
        return watch_child(s, to.wd, to.name, Arrival::Moved, out);
      case Mover::Unknown:
        // A destination that the tree has below the node is out of date as well; the check
        // against the disk has every folder rescanned.
        if (below(s, to.wd, wd)) {
          doubt(s, without_slash(from_path));
          return doubt(s, without_slash(to_path));
        }
        rescan_paths(s, {from_path, to_path}, kUndecidable, out);
        drop(s, wd, out);
        return watch_child(s, to.wd, to.name, Arrival::Moved, out);
    }
  }
  unlink_node(s, wd);
  if (other_there && stands_at(s, *there, from.wd, from.name)) {
    unlink_node(s, *there);
    link_node(s, *there, from.wd, from.name, without_slash(to_path), out);
  }
  link_node(s, wd, to.wd, to.name, without_slash(from_path), out);
}

// Walks what arrived in directories whose paths led elsewhere, after a move was handled.
void walk_unwalked(State& s, Reports& out) {
  const auto waiting = std::move(s.unwalked);
  s.unwalked.clear();
  for (const auto& [wd, names] : waiting) {
    if (s.nodes.count(wd) == 0) continue;
    for (const auto& [name, arrival] : names) watch_child(s, wd, name, arrival, out);
  }
}

// A moved-from that found no partner left every watched tree: its watches go.
void settle(State& s, const Event& from, const std::string& from_path, Reports& out) {
  if (s.kernel->is_dir(from_path)) {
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
  drop(s, wd, out);
}

void moved_from(State& s, const Event& from, std::deque<Event>& backlog, Reports& out) {
  const std::string from_path = path_of(s, from.wd) + "/" + from.name + "/";
  if (const auto at = find_partner(backlog, from.cookie, 0)) {
    const Event to = take(backlog, *at);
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
  if (event.mask & IN_MOVED_FROM) return moved_from(s, event, backlog, out);
  const std::string path = path_of(s, event.wd) + "/" + event.name;
  if (event.mask & IN_DELETE) {
    prepareOP(s, WATCH_OP_DELETE, path, nullptr, out);
    if (event.mask & IN_ISDIR) drop_child(s, event.wd, event.name, out);
  } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
    prepareOP(s, WATCH_OP_CREATE, path, nullptr, out);
    if (event.mask & IN_ISDIR) watch_child(s, event.wd, event.name, Arrival::Created, out);
  } else if (event.mask & IN_MODIFY) {
    prepareOP(s, WATCH_OP_MODIFY, path, nullptr, out);
  }
}

}  // namespace

std::optional<size_t> find_partner(const std::deque<Event>& backlog, uint32_t cookie,
                                   size_t first) {
  for (size_t i = first; i < backlog.size() && i < first + kLookAhead; ++i) {
    if ((backlog[i].mask & IN_MOVED_TO) && backlog[i].cookie == cookie) return i;
  }
  return std::nullopt;
}

void handle_front(State& s, std::deque<Event>& backlog, Reports& out) {
  const Event event = std::move(backlog.front());
  backlog.pop_front();
  handle(s, event, backlog, out);
  if (!s.doubted.empty()) reconcile(s, kStale, out);
  if (s.released) retry_missed(s, out);
}

}  // namespace folderwatch
