// The libfuse 2 bridge: the slots as libfuse 2 calls them (its arguments are the operations' own),
// the listing's filler call, and libfuse's own main as the mount loop (in worker mode its steps
// around a loop of the bridge's own).
#include <string>
#include <vector>

#include "flavour.h"
#include "loop2.h"

namespace halvex {

int slot_getattr(const char* path, struct stat* st) { return halvex_getattr(path, st); }
int slot_truncate(const char* path, off_t size) { return halvex_truncate(path, size); }
int slot_chmod(const char* path, mode_t mode) { return halvex_chmod(path, mode); }
int slot_chown(const char* path, uid_t uid, gid_t gid) { return halvex_chown(path, uid, gid); }
int slot_utimens(const char* path, const struct timespec tv[2]) { return halvex_utimens(path, tv); }
int slot_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                 struct fuse_file_info* fi) {
  return halvex_readdir(path, buf, filler, offset, fi);
}
// libfuse 2 keeps a listing itself, in the form the kernel reads, from the first request of an
// open directory to its release; there is nothing to keep here.
int slot_opendir(const char*, struct fuse_file_info*) { return 0; }
int slot_releasedir(const char*, struct fuse_file_info*) { return 0; }
int slot_rename(const char* from, const char* to) { return halvex_rename(from, to); }
// Without big_writes the kernel itself cuts every write into 4 KiB requests.
int slot_write(const char* path, const char* buf, size_t size, off_t offset,
               struct fuse_file_info* fi) {
  return halvex_write(path, buf, size, offset, fi);
}
void* slot_init(struct fuse_conn_info* conn) { return halvex_init(conn); }

int offer_name(fuse_fill_dir_t filler, void* buf, const char* name) {
  return filler(buf, name, nullptr, 0);
}

// libfuse's own main, in the foreground, or in worker mode the same steps around a loop that keeps
// more idle workers (loop2.h). Without big_writes the kernel cuts every write into 4 KiB requests.
int run_fuse(const char* mountpoint, const char* fs_name, MountSession& session) {
  std::string fsname;
  std::vector<const char*> argv = mount_arguments({"-f"}, fs_name, session.settings, fsname);
  argv.insert(argv.end(), {"-o", "use_ino", "-o", "sync_read"});
  if (session.settings.big_writes) {
    argv.insert(argv.end(), {"-o", "big_writes", "-o", "max_write=131072"});
  }
  argv.push_back(mountpoint);
  const int argc = static_cast<int>(argv.size());
  char** const args = const_cast<char**>(argv.data());
  if (!session.settings.attach_workers) {
    return fuse_main_real(argc, args, &halvex_oper, sizeof halvex_oper, &session);
  }
  return main_keeping_workers(argc, args, &halvex_oper, sizeof halvex_oper, &session,
                              idle_workers(session.settings));
}

}  // namespace halvex
