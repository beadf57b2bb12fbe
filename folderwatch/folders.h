// The folder table: which registered folder a path belongs to, and the reports and rescan
// requests that the watch tree and the event handling address to folders.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "state.h"

namespace folderwatch {

// Why a folder is told to rescan. Counted for the soak, which prints the counts when the
// environment has HALVEX_WATCH_COUNTS=1.
enum Cause : size_t { kStale, kUndecidable, kReparented, kLimit, kOverflow, kRootGone, kCauses };
extern const char* const kCauseNames[kCauses];
void reset_rescan_counts();
long rescan_count(Cause cause);

std::string without_slash(std::string path);
// Whole path components: /data/a holds /data/a and /data/a/x, not /data/ab.
bool root_contains(const std::string& root, const std::string& path);
// The folder with the most specific root that holds `path`, or null when that folder's root
// went: a root that went still holds its paths, so an enclosing folder never hears of them.
const std::pair<const int64_t, Folder>* folder_of(const State& s, const std::string& path);

// Reports a change at `path` (absolute), and at `newPath` for a move, to its folder.
void prepareOP(const State& s, int operation, const std::string& path, const std::string* newPath,
               Reports& out);
void force_scan(int64_t id, Cause cause, Reports& out);
// A request to rescan each of `paths` (absolute), for the folder that holds it; a subtree inside
// another one asked for is left out.
void rescan_paths(const State& s, const std::vector<std::string>& paths, Cause cause, Reports& out);
// A root whose watch went: the host must rescan, and nothing more is reported for it.
void root_gone(int64_t id, Folder& f, Reports& out);

}  // namespace folderwatch
