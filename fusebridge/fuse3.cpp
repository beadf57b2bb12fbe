// The libfuse 3 bridge: adapters for the slots whose arguments libfuse 3 extended, the listing
// kept with its open directory, the filler call, and the mount loop taken step by step. The
// adapters drop what libfuse 3 added: the file info (a path always comes, since nullpath_ok is not
// set) and the readdir flags (slot_init turns readdirplus off).
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "flavour.h"

namespace halvex {
namespace {

// A function of libfuse that older versions lack, or null.
template <typename Function>
Function lookup(void* library, const char* name) {
  return library != nullptr ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
}

// The multi-threaded loop with the workers as libfuse 2 keeps them: a new one whenever all are
// busy, at most `idle_workers` idle (flavour.h). libfuse 3.12 and later stop at 10 workers unless
// the loop's config says otherwise (100000 is the most they take); that config is used when the
// library has it, so that the bridge still loads with an older libfuse 3, which has no such limit.
int serve(struct fuse* fuse, unsigned idle_workers) {
  void* library = dlopen("libfuse3.so.3", RTLD_NOW | RTLD_NOLOAD);
  auto create = lookup<struct fuse_loop_config* (*)()>(library, "fuse_loop_cfg_create");
  auto idle = lookup<void (*)(struct fuse_loop_config*, unsigned)>(
      library, "fuse_loop_cfg_set_idle_threads");
  auto most = lookup<void (*)(struct fuse_loop_config*, unsigned)>(library,
                                                                   "fuse_loop_cfg_set_max_threads");
  auto loop = lookup<int (*)(struct fuse*, struct fuse_loop_config*)>(library, "fuse_loop_mt_312");
  auto destroy = lookup<void (*)(struct fuse_loop_config*)>(library, "fuse_loop_cfg_destroy");
  int result;
  if (create && idle && most && loop && destroy) {
    struct fuse_loop_config* config = create();
    idle(config, idle_workers);
    most(config, 100000);
    result = loop(fuse, config);
    destroy(config);
  } else {
    result = fuse_loop_mt(fuse, 0);
  }
  if (library != nullptr) dlclose(library);
  return result;
}

// The names of one listing, as the host gave them, kept from the first request that reads an open
// directory until its release. Given to the filler without an offset, libfuse 3 would keep them
// itself as a list of one allocation per name and walk that list from its head for every request
// of the listing: at 10,000 names that allocating and walking was most of a listing's time. Given
// here with offsets (a name's place plus one), each request takes its names straight from the
// place it asks for, and the kernel's requests are served as they come.
struct Listing {
  std::string names;           // every name followed by its '\0'
  std::vector<size_t> starts;  // where each name begins in `names`
  bool read = false;           // the host has been asked since the directory was opened
};

Listing* listing_of(const struct fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<Listing*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

int keep_name(void* buf, const char* name, const struct stat*, off_t, enum fuse_fill_dir_flags) {
  auto* listing = static_cast<Listing*>(buf);
  listing->starts.push_back(listing->names.size());
  listing->names.append(name).push_back('\0');
  return 0;
}

}  // namespace

int slot_opendir(const char*, struct fuse_file_info* fi) {
  auto* listing = new (std::nothrow) Listing;
  if (listing == nullptr) return -ENOMEM;
  fi->fh = reinterpret_cast<uintptr_t>(listing);
  return 0;
}

int slot_releasedir(const char*, struct fuse_file_info* fi) {
  delete listing_of(fi);
  return 0;
}

// The host is asked at offset 0, which is where a listing starts and where a rewind returns, so
// that a rewound directory shows its present names (and at any offset of a directory not yet read).
// A call with no open directory (the table called directly) lists straight to the filler.
int slot_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                 struct fuse_file_info* fi, enum fuse_readdir_flags) {
  Listing* listing = listing_of(fi);
  if (listing == nullptr) return halvex_readdir(path, buf, filler, offset, fi);
  if (offset == 0 || !listing->read) {
    listing->names.clear();
    listing->starts.clear();
    listing->read = true;
    const int rc = halvex_readdir(path, listing, keep_name, 0, fi);
    if (rc != 0) {
      listing->read = false;
      return rc;
    }
  }
  const auto count = static_cast<off_t>(listing->starts.size());
  for (off_t i = std::max<off_t>(offset, 0); i < count; ++i) {
    const char* name = listing->names.c_str() + listing->starts[static_cast<size_t>(i)];
    if (filler(buf, name, nullptr, i + 1, static_cast<enum fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int slot_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  return halvex_getattr(path, st);
}
int slot_truncate(const char* path, off_t size, struct fuse_file_info*) {
  return halvex_truncate(path, size);
}
int slot_chmod(const char* path, mode_t mode, struct fuse_file_info*) {
  return halvex_chmod(path, mode);
}
int slot_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
  return halvex_chown(path, uid, gid);
}
int slot_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  return halvex_utimens(path, tv);
}
// A rename that must not replace its target, or that swaps two entries, cannot be told to the
// host, which has only the plain rename: it is refused, as the kernel refuses it for libfuse 2.
int slot_rename(const char* from, const char* to, unsigned int flags) {
  return flags != 0 ? -EINVAL : halvex_rename(from, to);
}
// Without big writes the host gets a write in pieces of at most 4 KiB that end on 4 KiB
// boundaries, as libfuse 2's kernel cuts it; a piece the host refuses or writes short ends the
// write with the bytes written before it (or the refusal, if it is the first).
int slot_write(const char* path, const char* buf, size_t size, off_t offset,
               struct fuse_file_info* fi) {
  if (current_settings().big_writes) return halvex_write(path, buf, size, offset, fi);
  constexpr off_t kPiece = 4096;
  size_t done = 0;
  while (done < size) {
    const off_t at = offset + static_cast<off_t>(done);
    const size_t piece = std::min(size - done, static_cast<size_t>(kPiece - at % kPiece));
    const int rc = halvex_write(path, buf + done, piece, at, fi);
    if (rc < 0) return done > 0 ? static_cast<int>(done) : rc;
    done += static_cast<size_t>(rc);
    if (static_cast<size_t>(rc) < piece) break;
  }
  return static_cast<int>(done);
}

// The kernel gets the requests that libfuse 2 lets it make: reads one at a time (libfuse 2's
// sync_read), truncation as its own request rather than an O_TRUNC open the host would not see,
// no readdirplus, and cached data kept across attribute changes. Writes of up to 128 KiB in
// either setting: libfuse 3 makes the kernel's limit of every request (reads and listings as
// well as writes) the write size, and a limit of 4 KiB cut a sequential read into 4 KiB requests
// (256 host reads per MiB where libfuse 2 makes 8) and a listing into requests of one page, eight
// times as many as libfuse 2's. Without big writes slot_write cuts them as libfuse 2's kernel
// does. The config has libfuse show the bridge's inode numbers; the option vector sets
// attr_timeout.
void* slot_init(struct fuse_conn_info* conn, struct fuse_config* config) {
  config->use_ino = 1;
  conn->want &= ~(FUSE_CAP_ASYNC_READ | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_READDIRPLUS |
                  FUSE_CAP_AUTO_INVAL_DATA);
  void* session = halvex_init(conn);
  conn->max_write = 131072;
  return session;
}

int offer_name(fuse_fill_dir_t filler, void* buf, const char* name) {
  return filler(buf, name, nullptr, 0, static_cast<enum fuse_fill_dir_flags>(0));
}

// libfuse 3's own main moves the whole process to "/", also in the foreground. The host's
// relative paths must keep their meaning, so its steps are taken here, without that one: the
// options (sync_read and the write size are asked for in slot_init), the mount point made
// absolute as libfuse 2 does, the mount, the signal handlers libfuse installs where the process
// has none of its own (the JVM has), the loop, the unmount. The result is the one libfuse's main
// gives for the step that failed.
int run_fuse(const char* mountpoint, const char* fs_name, MountSession& session) {
  std::string fsname;
  std::vector<const char*> argv = mount_arguments({}, fs_name, session.settings, fsname);
  struct fuse_args args =
      FUSE_ARGS_INIT(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
  struct fuse* fuse = fuse_new(&args, &halvex_oper, sizeof halvex_oper, &session);
  const std::unique_ptr<char, decltype(&std::free)> absolute(realpath(mountpoint, nullptr),
                                                             std::free);
  int result = 3;
  if (fuse != nullptr) {
    result = 4;
    if (fuse_mount(fuse, absolute ? absolute.get() : mountpoint) == 0) {
      struct fuse_session* fuse_session = fuse_get_session(fuse);
      result = 6;
      if (fuse_set_signal_handlers(fuse_session) == 0) {
        result = serve(fuse, idle_workers(session.settings)) != 0 ? 7 : 0;
        fuse_remove_signal_handlers(fuse_session);
      }
      fuse_unmount(fuse);
    }
    fuse_destroy(fuse);
  }
  fuse_opt_free_args(&args);
  return result;
}

}  // namespace halvex
