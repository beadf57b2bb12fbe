// The folder table: resolves paths to the registered folders, turns changes into reports with
// paths relative to a folder's root, and counts the rescan requests by cause.
#include "folders.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>

#include "notify.h"

namespace folderwatch {

// Matches absolute paths against the folder table in State and appends the outcome to the caller's
// Reports. Events and path rescans find their folder through folder_of and then cut its root off
// the path, while force_scan and root_gone are given the id and skip that search. Rescan requests
// go through ask_rescan, which counts each one as it queues it. The names here are indexed by
// Cause and must keep its order.
const char* const kCauseNames[kCauses] = {"stale watch", "undecidable move", "reparented walk",
                                          "watch limit", "overflow",         "root gone"};

namespace {

std::array<std::atomic<long>, kCauses> rescans{};

std::string getRelative(const std::string& path, const std::string& root) {
  // The path must have passed root_contains for this root, since substr throws when the path is
  // shorter. Root /data turns /data/a into /a, but root / leaves a, with no leading slash.
  return path.substr(root.size());
}

// A rescan request: of the subtree at `relative`, or of the whole folder for its root.
void ask_rescan(int64_t id, const std::string& relative, Cause cause, Reports& out) {
  ++rescans[cause];
  const bool whole = relative.empty() || relative == "/";
  out.push_back({whole ? Kind::Scan : Kind::ScanPath, 0, id, whole ? "" : relative, std::nullopt});
}

}  // namespace

void reset_rescan_counts() {
  for (auto& count : rescans) count.store(0);
}

long rescan_count(Cause cause) { return rescans[cause].load(); }

std::string without_slash(std::string path) {
  // A lone / stays as it is.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool root_contains(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size(), root) != 0) return false;
  // The test of the root's last character serves a root such as /, where path[1] is already the
  // first letter of a name.
  return path.size() == root.size() || (!root.empty() && root.back() == '/') ||
         path[root.size()] == '/';
}

const std::pair<const int64_t, Folder>* folder_of(const State& s, const std::string& path) {
  const std::pair<const int64_t, Folder>* found = nullptr;
  for (const auto& entry : s.folders) {
    const Folder& f = entry.second;
    if (!root_contains(f.root, path)) continue;
    // Roots that hold the same path are all prefixes of it, so equal length means one root
    // registered twice; a live folder then replaces a gone one.
    if (found == nullptr || f.root.size() > found->second.root.size() ||
        (f.root.size() == found->second.root.size() && found->second.gone)) {
      found = &entry;
    }
  }
  return found != nullptr && !found->second.gone ? found : nullptr;
}

// The destination of a move that lands in another folder is that folder's creation; the source
// folder then gets the move with no new path.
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

void force_scan(int64_t id, Cause cause, Reports& out) { ask_rescan(id, "", cause, out); }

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
    // The set is sorted, so a directory comes before what lies below it. All kept paths are
    // searched because others can sort in between, as in /a, /a-b, /a/x. The added slash keeps /ab
    // from counting as inside /a.
    const bool inside = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      return k.empty() || k == "/" || relative.compare(0, k.size() + 1, k + "/") == 0;
    });
    if (inside) continue;
    kept.push_back(relative);
    ask_rescan(id, relative, cause, out);
  }
}

void root_gone(int64_t id, Folder& f, Reports& out) {
  f.gone = true;
  f.wd = -1;
  fprintf(stderr,
          "folderwatch: the root of folder %lld, %s, was deleted or moved away; it is no longer "
          "watched until the folder is added again\n",
          static_cast<long long>(id), f.root.c_str());
  // Still reaches the folder just marked gone, because the id is passed on directly and folder_of
  // no longer returns this entry.
  force_scan(id, kRootGone, out);
}

}  // namespace folderwatch
