// The watch tree: the nodes keyed by watch descriptor, the walks that watch a directory and
// everything below it, and the check of the tree against the file system.
#pragma once

#include <string>

#include "folders.h"
#include "state.h"

namespace folderwatch {

// The absolute path of the watch `wd`, by walking up to its tree's head.
std::string path_of(const State& s, int wd);
// The watch at `name` in the watched directory `parent`, if the tree has one.
std::optional<int> child_of(const State& s, int parent, const std::string& name);
// The node of the watched directory at `path`, found by its names.
std::optional<int> node_at(const State& s, const std::string& path);
// Whether `ancestor` is `wd` or above it.
bool below(const State& s, int wd, int ancestor);
// Whether the directory at `name` in the watched directory `parent` is the one `wd` stands for.
bool stands_at(State& s, int wd, int parent, const std::string& name);

// Detaches a node from its parent; it heads nothing until it is linked in again.
void unlink_node(State& s, int wd);
// Links the detached node `wd`, whose path was `was`, in at `name` under `parent`; a directory
// that stood there was replaced by it. A parent below the node itself can only come from a tree
// that went stale: the node goes, and the tree is checked against the file system.
void link_node(State& s, int wd, int parent, const std::string& name, const std::string& was,
               Reports& out);
// Forgets a node and everything below it and removes their watches (the kernel may have dropped
// some itself; removing those again is harmless); a folder whose root was among them is
// announced as gone.
void drop(State& s, int wd, Reports& out);
// The same, for watches the host let go of: their folders are not told.
void forget(State& s, int wd);
// The tree is out of date at `path` (absolute), which it had for something that is not there.
void doubt(State& s, const std::string& path);

// Watches a directory that appeared at `name` in the watched directory `parent`.
void watch_child(State& s, int parent, const std::string& name, Arrival arrival, Reports& out);
// Watches a folder's tree; false, with a line for each directory missed, when not all of it is,
// and then the first line's text in `why` where one is asked for.
bool watch_folder(State& s, Folder& f, Reports& out, std::string* why = nullptr);
// Walks again, once watches were released, what the watch limit cut short.
void retry_missed(State& s, Reports& out);
// Checks the tree against the file system after lost events (kOverflow) or once it was found
// out of date (kStale).
void reconcile(State& s, Cause cause, Reports& out);
// Watches every folder afresh, and has the host rescan each: for a tree that cannot be trusted.
void rewatch(State& s, Reports& out);
// A watched directory was moved: a root that its path no longer names is gone.
void moved_self(State& s, int wd, Reports& out);

}  // namespace folderwatch
