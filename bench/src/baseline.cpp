// Built twice from this file: into halvex-bench against libfuse 2 and, where the bridge is built
// for libfuse 3 too, into the module halvex-baseline3 against libfuse 3 (FUSE_USE_VERSION 31),
// which halvex-bench loads with its own symbols ahead of the process's, as it loads the libfuse 3
// bridge. The filesystem is the same; what differs is in the slots at the end.
#include "baseline.h"

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 26
#endif
#include <dlfcn.h>
#include <fuse.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
  Node(bool is_dir, ino_t number) : dir(is_dir), ino(number), mtime(time(nullptr)) {}
  const bool dir;
  const ino_t ino;  // shown to the kernel (use_ino) as the bridge shows its own numbers
  time_t mtime;
  std::set<std::string> children;  // directories only
  std::shared_mutex data_lock;     // guards data; the tree lock guards everything else
  std::string data;                // files only
};

// The namespace: readers share the lock, changes of the tree take it alone. A file's bytes have
// their own lock, so that readers and writers of different files never wait for each other.
std::shared_mutex tree_lock;
std::unordered_map<std::string, std::unique_ptr<Node>> nodes;
ino_t next_ino;  // the number of the next node made; guarded by the tree lock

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
  nodes.emplace(path, std::make_unique<Node>(dir, next_ino++));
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
  st->st_ino = node->ino;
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

// Offers "." and ".." and the names of directory `path` to `offer`, under the tree's lock.
template <typename Offer>
int each_name(const char* path, Offer offer) {
  std::shared_lock<std::shared_mutex> lock(tree_lock);
  Node* node = find(path);
  if (node == nullptr || !node->dir) return -ENOENT;
  offer(".");
  offer("..");
  for (const std::string& child : node->children) offer(child.c_str());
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

#if FUSE_USE_VERSION < 30
// libfuse 2 calls the operations with their own arguments and keeps each listing itself, in one
// buffer of the form the kernel reads, from the first request of an open directory to its release.
constexpr auto slot_getattr = fs_getattr;
constexpr auto slot_truncate = fs_truncate;
constexpr auto slot_chmod = fs_chmod;
constexpr auto slot_chown = fs_chown;
constexpr auto slot_utimens = fs_utimens;
constexpr auto slot_rename = fs_rename;
int slot_opendir(const char*, fuse_file_info*) { return 0; }
int slot_releasedir(const char*, fuse_file_info*) { return 0; }
int slot_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*) {
  return each_name(path, [&](const char* name) { filler(buf, name, nullptr, 0); });
}
#else
// libfuse 3 passes file info and flags more, and takes a listing with offsets as a filesystem
// written for it gives one: the names of an open directory, read at offset 0, are kept with it
// until its release and each request takes its names from the place it asks for. (Without
// offsets libfuse 3 keeps them as a list of one allocation per name, walked from its head for
// every request.)
int slot_getattr(const char* path, struct stat* st, fuse_file_info*) {
  return fs_getattr(path, st);
}
int slot_truncate(const char* path, off_t size, fuse_file_info*) { return fs_truncate(path, size); }
int slot_chmod(const char* path, mode_t mode, fuse_file_info*) { return fs_chmod(path, mode); }
int slot_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return fs_chown(path, uid, gid);
}
int slot_utimens(const char* path, const struct timespec tv[2], fuse_file_info*) {
  return fs_utimens(path, tv);
}
int slot_rename(const char* from, const char* to, unsigned int flags) {
  return flags != 0 ? -EINVAL : fs_rename(from, to);
}

using Listing = std::vector<std::string>;
Listing* listing_of(const fuse_file_info* fi) {
  return reinterpret_cast<Listing*>(static_cast<uintptr_t>(fi->fh));
}
int slot_opendir(const char*, fuse_file_info* fi) {
  fi->fh = reinterpret_cast<uintptr_t>(new Listing);
  return 0;
}
int slot_releasedir(const char*, fuse_file_info* fi) {
  delete listing_of(fi);
  return 0;
}
int slot_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                 fuse_file_info* fi, fuse_readdir_flags) {
  Listing& listing = *listing_of(fi);
  if (offset == 0) {
    listing.clear();
    const int rc = each_name(path, [&](const char* name) { listing.emplace_back(name); });
    if (rc != 0) return rc;
  }
  for (off_t i = std::max<off_t>(offset, 0); i < static_cast<off_t>(listing.size()); ++i) {
    if (filler(buf, listing[static_cast<size_t>(i)].c_str(), nullptr, i + 1,
               static_cast<fuse_fill_dir_flags>(0)) != 0) {
      break;
    }
  }
  return 0;
}

// What the libfuse 3 bridge asks of the kernel: reads one at a time, no readdirplus, truncation
// as its own request, cached data kept across attribute changes, and requests of up to 128 KiB in
// either setting (libfuse 3 makes the write size the limit of reads and listings too; the bridge
// without big writes cuts the writes for its host, which this filesystem has no need of).
void* slot_init(fuse_conn_info* conn, fuse_config* config) {
  config->use_ino = 1;
  conn->want &= ~(FUSE_CAP_ASYNC_READ | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_READDIRPLUS |
                  FUSE_CAP_AUTO_INVAL_DATA);
  conn->max_write = 131072;
  return nullptr;
}
#endif

// The same slots as the bridge fills.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct fuse_operations baseline_oper = {
    .getattr = slot_getattr,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .rename = slot_rename,
    .chmod = slot_chmod,
    .chown = slot_chown,
    .truncate = slot_truncate,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .release = fs_release,
    .opendir = slot_opendir,
    .readdir = slot_readdir,
    .releasedir = slot_releasedir,
#if FUSE_USE_VERSION >= 30
    .init = slot_init,
#endif
    .create = fs_create,
    .utimens = slot_utimens,
};
#pragma GCC diagnostic pop

std::thread loop;
constexpr const char* kName = "halvex-baseline";

void reset_tree() {
  nodes.clear();
  nodes.emplace("/", std::make_unique<Node>(true, 1));
  next_ino = 2;
}

#if FUSE_USE_VERSION >= 30
// libfuse 3's own main moves the process to "/" and leaves the workers at 10; its steps are
// taken here as the libfuse 3 bridge takes them: the bridge's options, the mount, the signal
// handlers where the process has none of its own, the loop with workers as libfuse 2 keeps them
// (at most 10 idle, no limit), the unmount.
int serve3(const std::string& mountpoint) {
  std::vector<std::string> args = {kName, "-o",
                                   std::string("fsname=") + kName + ",attr_timeout=60"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse* fs = fuse_new(&fargs, &baseline_oper, sizeof baseline_oper, nullptr);
  int rc = 1;
  if (fs != nullptr && fuse_mount(fs, mountpoint.c_str()) == 0) {
    fuse_session* session = fuse_get_session(fs);
    if (fuse_set_signal_handlers(session) == 0) {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_idle_threads(config, 10);
      fuse_loop_cfg_set_max_threads(config, 100000);
      rc = fuse_loop_mt(fs, config);
      fuse_loop_cfg_destroy(config);
      fuse_remove_signal_handlers(session);
    }
    fuse_unmount(fs);
  }
  if (fs != nullptr) fuse_destroy(fs);
  fuse_opt_free_args(&fargs);
  return rc;
}
#else
// The libfuse 3 baseline's entry, from the module built beside halvex-bench, loaded with its own
// symbols ahead of the process's (libfuse 3's functions share libfuse 2's names); null, with the
// reason told, when it cannot be loaded.
using Serve3 = int (*)(const char*);
Serve3 baseline3() {
  const std::string path = HALVEX_BASELINE3;
  void* module = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_DEEPBIND);
  auto serve =
      module != nullptr ? reinterpret_cast<Serve3>(dlsym(module, "halvex_bench_serve3")) : nullptr;
  if (serve == nullptr) {
    fprintf(stderr, "halvex-bench: no libfuse 3 baseline: %s\n",
            path.empty() ? "not built" : dlerror());
  }
  return serve;
}
#endif

}  // namespace

#if FUSE_USE_VERSION >= 30
}  // namespace halvex_bench

extern "C" __attribute__((visibility("default"))) int halvex_bench_serve3(const char* mountpoint) {
  halvex_bench::reset_tree();
  return halvex_bench::serve3(mountpoint);
}
#else
int serve(const std::string& mountpoint, const std::string& name, const fuse_operations& ops,
          bool big_writes) {
  std::string options = "fsname=" + name + ",attr_timeout=60,use_ino,sync_read";
  if (big_writes) options += ",big_writes,max_write=131072";
  std::vector<std::string> args = {name, "-f", "-o", options, mountpoint};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return fuse_main_real(static_cast<int>(argv.size()), argv.data(), &ops, sizeof ops, nullptr);
}

int serve_baseline(const std::string& mountpoint, bool big_writes, int fuse) {
  if (fuse == 3) {
    const Serve3 serve3 = baseline3();
    return serve3 != nullptr ? serve3(mountpoint.c_str()) : 2;
  }
  reset_tree();
  return serve(mountpoint, kName, baseline_oper, big_writes);
}

bool mount_baseline(const std::string& mountpoint, bool big_writes, int fuse) {
  if (fuse == 3 && baseline3() == nullptr) return false;
  loop =
      std::thread([mountpoint, big_writes, fuse] { serve_baseline(mountpoint, big_writes, fuse); });
  return wait_for_mount(mountpoint, true);
}

void unmount_baseline(const std::string& mountpoint) {
  lazy_unmount(mountpoint);
  if (loop.joinable()) loop.join();
}

}  // namespace halvex_bench
#endif
