// The monitor's state, shared by the folder table, the watch tree and the event handling: the
// watched folders, the tree of watches keyed by descriptor, and what the tree still owes the host.
// It lives in one object that is reachable only through its lock (notify.cpp).
//
// The kernel keys a watch by the directory's inode: a moved directory keeps its descriptor and
// every descriptor below it, and watching a directory that is watched already returns the
// descriptor it has. The watcher therefore keeps its watches as a tree keyed by descriptor, each
// node holding its parent and its own name, and computes every reported path by walking up: a
// move re-parents one node, and a dropped watch takes exactly its own subtree with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel.h"

namespace folderwatch {

constexpr int kTop = -1;  // the parent of a node that heads a watched tree

// One watched directory.
struct Node {
  int parent;        // kTop for the head of a tree
  std::string name;  // the entry name; for a head, the folder root it was watched for
  std::map<std::string, int> children;
  DirId id;
};

struct Folder {
  std::string root;   // exactly as the host registered it
  int wd = -1;        // the watch of the root, once there is one
  bool gone = false;  // the root was deleted or moved away: nothing is reported any more
};

// How a directory came to where it is walked from: made there, or moved there.
enum class Arrival { Created, Moved };

struct State {
  // The kernel calls; null while no monitor takes registrations.
  std::unique_ptr<Kernel> kernel;
  std::map<int64_t, Folder> folders;
  std::unordered_map<int, Node> nodes;
  // The tree was found out of date where the kernel named a watch that the tree places
  // elsewhere: the paths that the tree had for what it got wrong (an empty one when it had none),
  // which the host rescans once the tree is checked against the disk.
  std::vector<std::string> doubted;
  // While the tree is checked against the disk: where it was found to differ.
  std::vector<std::string>* changed = nullptr;
  // Walks that the watch limit cut short, by the path they started from: walked again once
  // watches are released. The folders told of the limit in this burst are not told again in it.
  std::set<std::string> missed;
  bool released = false;
  std::set<int64_t> told_limit;
  // Directories that arrived in a watched one while its path led elsewhere, by the watch they
  // arrived in: walked once a move shows where that one is.
  std::map<int, std::map<std::string, Arrival>> unwalked;
};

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

}  // namespace folderwatch
