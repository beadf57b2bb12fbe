#include "baseline.h"

#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "measure.h"
#include "mounts.h"

namespace halvex_bench {
namespace {

struct Node {
  explicit Node(bool is_dir) : dir(is_dir), mtime(time(nullptr)) {}
  const bool dir;
  time_t mtime;
  std::set<std::string> children;  // directories only
  std::shared_mutex data_lock;     // guards data; the tree lock guards everything else
  std::string data;                // files only
};

// The namespace: readers share the lock, changes of the tree take it alone. A file's bytes have
// their own lock, so that readers and writers of different files never wait for each other.
std::shared_mutex tree_lock;
std::unordered_map<std::string, std::unique_ptr<Node>> nodes;

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Node* find(const std::string& path) {
  auto it = nodes.find(path);
  return it == nodes.end() ? nullptr : it->second.get();
}

int add(const char* path, bool dir) {
  std::unique_lock<std::shared_mutex> lock(tree_lock);
  Node* parent = find(parent_of(path));
  if (parent == nullptr || !parent->dir) return -ENOENT;
  if (find(path) != nullptr) return -EEXIST;
  nodes.emplace(path, std::make_unique<Node>(dir));
  parent->children.insert(name_of(path));
  return 0;
}

void erase(const std::string& path) {
  find(parent_of(path))->children.erase(name_of(path));
  nodes.erase(path);
}

// Moves `from` and, for a directory, everything below it to `to`.
void move(const std::string& from, const std::string& to) {
  auto node = std::move(nodes[from]);
  nodes.erase(from);
  if (node->dir) {
    for (const std::string& child : node->children) move(from + "/" + child, to + "/" + child);
  }
  nodes[to] = std::move(node);
}

int fs_getattr(const char* path, struct stat* st) {
  std::shared_lock<std::shared_mutex> lock(tree_lock);
  Node* node = find(path);
  if (node == nullptr) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_mode = node->dir ? S_IFDIR | 0755 : S_IFREG | 0644;
  st->st_nlink = node->dir ? 2 : 1;
  if (!node->dir) {
    std::shared_lock<std::shared_mutex> data(node->data_lock);
    st->st_size = static_cast<off_t>(node->data.size());
  }
  st->st_mtime = st->st_atime = st->st_ctime = node->mtime;
  st->st_uid = getuid();
  st->st_gid = getgid();
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*) {
  std::shared_lock<std::shared_mutex> lock(tree_lock);
  Node* node = find(path);
  if (node == nullptr || !node->dir) return -ENOENT;
  filler(buf, ".", nullptr, 0);
  filler(buf, "..", nullptr, 0);
  for (const std::string& child : node->children) filler(buf, child.c_str(), nullptr, 0);
  return 0;
}

int fs_mkdir(const char* path, mode_t) { return add(path, true); }
int fs_create(const char* path, mode_t, fuse_file_info*) { return add(path, false); }

int fs_remove(const char* path, bool dir) {
  std::unique_lock<std::shared_mutex> lock(tree_lock);
  Node* node = find(path);
  if (node == nullptr) return -ENOENT;
  if (node->dir != dir) return dir ? -ENOTDIR : -EISDIR;
  if (dir && !node->children.empty()) return -ENOTEMPTY;
  erase(path);
  return 0;
}

int fs_unlink(const char* path) { return fs_remove(path, false); }
int fs_rmdir(const char* path) { return fs_remove(path, true); }

int fs_rename(const char* from, const char* to) {
  std::unique_lock<std::shared_mutex> lock(tree_lock);
  if (std::strcmp(from, to) == 0) return find(from) != nullptr ? 0 : -ENOENT;
  Node* node = find(from);
  Node* parent = find(parent_of(to));
  if (node == nullptr || parent == nullptr || !parent->dir) return -ENOENT;
  if (Node* old = find(to)) {
    if (old->dir && !old->children.empty()) return -ENOTEMPTY;
    erase(to);
  }
  find(parent_of(from))->children.erase(name_of(from));
  parent->children.insert(name_of(to));
  move(from, to);
  return 0;
}

int fs_open(const char* path, fuse_file_info*) {
  std::shared_lock<std::shared_mutex> lock(tree_lock);
  Node* node = find(path);
  return node == nullptr ? -ENOENT : node->dir ? -EISDIR : 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
  std::shared_lock<std::shared_mutex> lock(tree_lock);
  Node* node = find(path);
  if (node == nullptr) return -ENOENT;
  std::shared_lock<std::shared_mutex> data(node->data_lock);
  const auto at = static_cast<size_t>(offset);
  if (at >= node->data.size()) return 0;
  const size_t count = std::min(size, node->data.size() - at);
  std::memcpy(buf, node->data.data() + at, count);
  return static_cast<int>(count);
}

int fs_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
  std::shared_lock<std::shared_mutex> lock(tree_lock);
  Node* node = find(path);
  if (node == nullptr) return -ENOENT;
  std::unique_lock<std::shared_mutex> data(node->data_lock);
  const auto at = static_cast<size_t>(offset);
  if (node->data.size() < at + size) node->data.resize(at + size);
  std::memcpy(&node->data[at], buf, size);
  return static_cast<int>(size);
}

int fs_truncate(const char* path, off_t size) {
  std::shared_lock<std::shared_mutex> lock(tree_lock);
  Node* node = find(path);
  if (node == nullptr) return -ENOENT;
  std::unique_lock<std::shared_mutex> data(node->data_lock);
  node->data.resize(static_cast<size_t>(size));
  return 0;
}

int fs_utimens(const char* path, const struct timespec tv[2]) {
  std::unique_lock<std::shared_mutex> lock(tree_lock);
  Node* node = find(path);
  if (node == nullptr) return -ENOENT;
  node->mtime = tv[1].tv_sec;
  return 0;
}

int fs_statfs(const char*, struct statvfs* sv) {
  std::memset(sv, 0, sizeof *sv);
  sv->f_bsize = sv->f_frsize = 1024;
  sv->f_blocks = sv->f_bfree = sv->f_bavail = 1 << 24;
  return 0;
}

int fs_chmod(const char*, mode_t) { return 0; }
int fs_chown(const char*, uid_t, gid_t) { return 0; }
int fs_release(const char*, fuse_file_info*) { return 0; }
int fs_opendir(const char*, fuse_file_info*) { return 0; }
int fs_releasedir(const char*, fuse_file_info*) { return 0; }

// The same slots as the bridge fills.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct fuse_operations baseline_oper = {
    .getattr = fs_getattr,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .rename = fs_rename,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .release = fs_release,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .create = fs_create,
    .utimens = fs_utimens,
};
#pragma GCC diagnostic pop

std::thread loop;
constexpr const char* kName = "halvex-baseline";

void reset_tree() {
  nodes.clear();
  nodes.emplace("/", std::make_unique<Node>(true));
}

}  // namespace

int serve(const std::string& mountpoint, const std::string& name, const fuse_operations& ops,
          bool big_writes) {
  std::string options = "fsname=" + name + ",attr_timeout=60,sync_read,noforget";
  if (big_writes) options += ",big_writes,max_write=131072";
  std::vector<std::string> args = {name, "-f", "-o", options, mountpoint};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return fuse_main_real(static_cast<int>(argv.size()), argv.data(), &ops, sizeof ops, nullptr);
}

int serve_baseline(const std::string& mountpoint, bool big_writes) {
  reset_tree();
  return serve(mountpoint, kName, baseline_oper, big_writes);
}

bool mount_baseline(const std::string& mountpoint, bool big_writes) {
  reset_tree();
  loop = std::thread(
      [mountpoint, big_writes] { serve(mountpoint, kName, baseline_oper, big_writes); });
  return wait_for_mount(mountpoint, true);
}

void unmount_baseline(const std::string& mountpoint) {
  lazy_unmount(mountpoint);
  if (loop.joinable()) loop.join();
}

}  // namespace halvex_bench
