/*
 * Keeps paths in one sorted map, so that a directory's subtree is a contiguous key range that a
 * rename can rekey and a removal can erase. Known paths are read under a shared lock; adding,
 * moving and removing take it exclusively.
 */
#include "inodes.h"

#include <mutex>
#include <utility>
#include <vector>

#include "settings.h"

namespace halvex {

InodeNumbers::InodeNumbers() : numbers_{{"/", 1}}, next_(2) {}

ino_t InodeNumbers::number(std::string_view path) {
  {
    const std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto found = numbers_.find(path);
    if (found != numbers_.end()) return found->second;
  }
  const std::unique_lock<std::shared_mutex> lock(mutex_);
  // Another thread may have added the path between the two locks; its entry is then returned and
  // next_ stays unspent.
  const auto [entry, added] = numbers_.try_emplace(std::string(path), next_);
  if (added) ++next_;
  return entry->second;
}

// What lies below "/a" is every key from "/a/" up to "/a0", "0" being the character after "/".
std::pair<InodeNumbers::Table::iterator, InodeNumbers::Table::iterator> InodeNumbers::below(
    std::string_view path) {
  const std::string prefix(path);
  return {numbers_.lower_bound(prefix + '/'), numbers_.lower_bound(prefix + '0')};
}

void InodeNumbers::forget(std::string_view path) {
  const auto [first, last] = below(path);
  numbers_.erase(first, last);
  // Looked up apart from the range, because keys such as "/a-b" sort between "/a" and "/a/".
  const auto entry = numbers_.find(path);
  if (entry != numbers_.end()) numbers_.erase(entry);
}

void InodeNumbers::renamed(std::string_view from, std::string_view to) {
  const std::unique_lock<std::shared_mutex> lock(mutex_);
  // Must precede the inserts, which would not replace a key already present.
  forget(to);
  std::vector<Table::node_type> moved;
  const auto entry = numbers_.find(from);
  if (entry != numbers_.end()) moved.push_back(numbers_.extract(entry));
  // first++ steps on before extract invalidates the iterator to that node.
  for (auto [first, last] = below(from); first != last;) moved.push_back(numbers_.extract(first++));
  for (Table::node_type& node : moved) {
    // Renaming "/a" to "/bc" turns "/a/x" into "/bc/x"; the number stays in the node.
    node.key().replace(0, from.size(), to);
    numbers_.insert(std::move(node));
  }
}

void InodeNumbers::removed(std::string_view path) {
  const std::unique_lock<std::shared_mutex> lock(mutex_);
  forget(path);
}

InodeNumbers& current_inodes() {
  static InodeNumbers outside_every_mount;
  InodeNumbers* mounts = current_settings().inodes;
  return mounts != nullptr ? *mounts : outside_every_mount;
}

}  // namespace halvex
