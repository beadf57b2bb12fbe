// What differs between libfuse 2 and libfuse 3, declared once and defined by each flavour's own
// file (fuse2.cpp or fuse3.cpp, the one that CMake builds into the library): the table's slots
// whose arguments differ, the listing's filler call, where a listing is kept between the requests
// that read it, and the loop that mounts and serves. Each slot has the type that its field of the
// table has in the libfuse being built against.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "fs.h"
#include "settings.h"

namespace halvex {

// The operations (fs.cpp) behind the slots, with libfuse 2's arguments.
int halvex_getattr(const char* path, struct stat* st);
int halvex_truncate(const char* path, off_t size);
int halvex_chmod(const char* path, mode_t mode);
int halvex_chown(const char* path, uid_t uid, gid_t gid);
int halvex_utimens(const char* path, const struct timespec tv[2]);
int halvex_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                   struct fuse_file_info* fi);
int halvex_rename(const char* from, const char* to);
int halvex_write(const char* path, const char* buf, size_t size, off_t offset,
                 struct fuse_file_info* fi);
void* halvex_init(struct fuse_conn_info* conn);

template <typename Field>
using Slot = std::remove_pointer_t<Field>;

Slot<decltype(fuse_operations::getattr)> slot_getattr;
Slot<decltype(fuse_operations::truncate)> slot_truncate;
Slot<decltype(fuse_operations::chmod)> slot_chmod;
Slot<decltype(fuse_operations::chown)> slot_chown;
Slot<decltype(fuse_operations::utimens)> slot_utimens;
Slot<decltype(fuse_operations::opendir)> slot_opendir;
Slot<decltype(fuse_operations::readdir)> slot_readdir;
Slot<decltype(fuse_operations::releasedir)> slot_releasedir;
Slot<decltype(fuse_operations::rename)> slot_rename;
Slot<decltype(fuse_operations::write)> slot_write;
Slot<decltype(fuse_operations::init)> slot_init;

// Offers one name of a listing to the filler.
int offer_name(fuse_fill_dir_t filler, void* buf, const char* name);

// Mounts `mountpoint` under the name `fs_name`, serves it until it is unmounted and unmounts it;
// `session`, the mount's own, is libfuse's user data for the whole time. The loop's result as
// libfuse's main gives it: 0 after a mount that was served and unmounted, else what failed.
int run_fuse(const char* mountpoint, const char* fs_name, MountSession& session);

// The options of every mount, after its fsname (the first option, as it always was). Each flavour
// also has libfuse show the bridge's own inode numbers (inodes.h), which last as long as their
// entries also when the kernel drops its cached inodes: libfuse 2 through the option use_ino,
// libfuse 3 through its configuration in slot_init. libfuse's noforget kept its nodes for that
// instead, and aborted the process when a name that had gone from the store behind the mount came
// back through it.
constexpr const char* kMountOptions[] = {"-o", "attr_timeout=60"};

// How many idle workers a mount's loop keeps: ten by default, as libfuse 2's own loop keeps them,
// and 16 in worker mode, where every worker that ends and every one that starts costs the VM a
// thread of its own (loop2.h), so that up to 16 requests at once never end one. Not more: the
// kernel gives each request to the worker that has waited longest, so every idle worker kept is
// one more in the turn, and each request runs on a colder thread (a pool of 25 after a burst
// served single stats and creates 15-23 % slower than libfuse's own of 11).
inline int idle_workers(const MountSettings& settings) { return settings.attach_workers ? 16 : 10; }

// The mount's argument vector up to its flavour's own options: the program name, `leading`
// arguments, fsname=`fs_name`, kMountOptions, and ro for a read-only mount. `fsname` holds the
// option's text for as long as the vector is used.
std::vector<const char*> mount_arguments(std::initializer_list<const char*> leading,
                                         const char* fs_name, const MountSettings& settings,
                                         std::string& fsname);

// libfuse 2 passes UTIME_NOW and UTIME_OMIT on to utimens only when the table says it takes them;
// libfuse 3 always does and has no such flag. The table gets the flag where its libfuse has it.
template <typename Table, typename = void>
struct HasUtimeOmitFlag : std::false_type {};
template <typename Table>
struct HasUtimeOmitFlag<Table, std::void_t<decltype(std::declval<Table&>().flag_utime_omit_ok)>>
    : std::true_type {};

template <typename Table>
constexpr Table with_libfuse_flags(Table table) {
  if constexpr (HasUtimeOmitFlag<Table>::value) table.flag_utime_omit_ok = 1;
  return table;
}

}  // namespace halvex
