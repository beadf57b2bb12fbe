// The inode numbers a mount shows, one for each path, kept by the bridge so that they last as
// long as the entry: the kernel drops its cached inodes under memory pressure, and libfuse's own
// numbers would then change under tools that compare them (tar, find -samefile, git). The mount
// passes these to the kernel (use_ino).
#pragma once

#include <sys/types.h>

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace halvex {

class InodeNumbers {
 public:
  InodeNumbers();

  // The number of the entry at `path`, given on its first sight; the root's is 1.
  ino_t number(std::string_view path);
  // An entry and what lies below it moved through the mount: they keep their numbers under
  // their new paths, and what `to` named before is forgotten.
  void renamed(std::string_view from, std::string_view to);
  // The entry at `path` was removed through the mount; it is forgotten with what lay below it.
  void removed(std::string_view path);

 private:
  using Table = std::map<std::string, ino_t, std::less<>>;
  // The entries below `path`, not the one at it.
  std::pair<Table::iterator, Table::iterator> below(std::string_view path);
  // Drops the entry at `path` and those below it; the caller holds the lock.
  void forget(std::string_view path);

  std::shared_mutex mutex_;
  Table numbers_;
  ino_t next_;
};

// The numbers of the mount whose request the calling thread serves; a call that is no mount's
// request (a host or a test calling the table directly) gets one table of its own.
InodeNumbers& current_inodes();

}  // namespace halvex
