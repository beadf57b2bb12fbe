// The filesystem's operations, each a few lines through the request path of request.h, then the
// mount record with the mount thread and unmount, and the operations table.
#include "fs.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flavour.h"
#include "inodes.h"
#include "jni_guards.h"
#include "mount_states.h"
#include "names.h"
#include "request.h"
#include "settings.h"

extern char** environ;

struct halvexfs_context halvexfs_ctx = {nullptr, nullptr, false, false, false};

namespace halvex {
namespace {

// The most negative read or write result that libfuse accepts as an errno value.
constexpr jint kLowestErrno = -4095;

// The mount record's two shared fields are only touched under this lock.
std::mutex record_mutex;

// Host handles travel in fuse_file_info::fh as the global reference's bits, sign-extended on
// 32-bit targets.
uint64_t handle_to_fh(jobject handle) {
  return static_cast<uint64_t>(static_cast<int64_t>(reinterpret_cast<intptr_t>(handle)));
}
jobject fh_to_handle(uint64_t fh) { return reinterpret_cast<jobject>(static_cast<uintptr_t>(fh)); }

mode_t mode_for(jint type) {
  switch (type) {
    case 0:
      return S_IFREG | 0444;
    case 1:
      return S_IFDIR | 0555;
    case 2:
      return S_IFLNK | 0777;
    default:
      return 0;
  }
}

// Host times are signed milliseconds; the kernel gets whole seconds, truncated toward zero and
// held inside the range of time_t (32 bits on i386), so a far date stays far instead of wrapping.
time_t seconds(jlong ms) {
  using limits = std::numeric_limits<time_t>;
  return static_cast<time_t>(std::clamp<jlong>(ms / 1000, static_cast<jlong>(limits::min()),
                                               static_cast<jlong>(limits::max())));
}

// Seconds beyond what milliseconds in a jlong can hold (about 292 million years) saturate.
jlong milliseconds(const struct timespec& t) {
  constexpr jlong kMaxSeconds = std::numeric_limits<jlong>::max() / 1000 - 1;
  const jlong sec = std::clamp<jlong>(static_cast<jlong>(t.tv_sec), -kMaxSeconds, kMaxSeconds);
  return sec * 1000 + static_cast<int32_t>(t.tv_nsec) / 1000000;
}

// Asks the host for the attributes of `path` and hands a 200 answer to `read`; 0, or the error
// the request failed with (a 404 is ENOENT).
template <typename Read>
int with_attributes(Request& request, const char* path, Read read) {
  return fs_request(request, FS_OP_GETATTR, path, Rules{Refusal::kNotFound}, no_argument,
                    [&read](const Answer& answer) {
                      read(answer);
                      return 0;
                    });
}

}  // namespace

int halvex_getattr(const char* path, struct stat* st) {
  if (path[0] == '\0') return -ENOENT;
  std::memset(st, 0, sizeof *st);
  Request request;
  const int rc = with_attributes(request, path, [st](const Answer& answer) {
    const jint type = answer.get_int(Key::kType);
    const jboolean writable = answer.get_bool(Key::kWritable);
    st->st_mtime = seconds(answer.get_long(Key::kLastModified));
    st->st_atime = seconds(answer.get_long(Key::kLastAccessed));
    st->st_ctime = seconds(answer.get_long(Key::kCreationTime));
    st->st_mode = mode_for(type);
    if (type == 0 || type == 2) st->st_size = answer.get_long(Key::kSize);
    if (writable) st->st_mode |= 0222;  // an absent flag reads as 255 and so shows as writable
    // Link counts are not carried. One is what tools take for "not counted" (find does not
    // count a directory's subdirectories by it), and libfuse refuses a hard link to an entry
    // with one with EPERM, as a filesystem without links does; with 0 it would say ENOENT.
    st->st_nlink = 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
  });
  if (rc == 0) st->st_ino = current_inodes().number(path);
  return rc;
}

int halvex_statfs(const char* path, struct statvfs* sv) {
  return fs_request(FS_OP_STATFS, path, Rules{}, no_argument, [sv](const Answer& answer) {
    sv->f_bsize = 1024;
    sv->f_frsize = 1024;
    sv->f_blocks = answer.get_long(Key::kSize);
    sv->f_bfree = answer.get_long(Key::kKbLeft);
    sv->f_bavail = sv->f_bfree;
    sv->f_namemax = kNameMax;
    return 0;
  });
}

// A time of a utimens request is a value, UTIME_NOW or UTIME_OMIT (one time changes, the other
// keeps its present value). The host always gets both: the current time for UTIME_NOW and, for
// UTIME_OMIT, what the host reports now, so a failure to ask it fails the request.
int halvex_utimens(const char* path, const struct timespec tv[2]) {
  Request request;
  jlong present[2] = {0, 0};
  if (tv[0].tv_nsec == UTIME_OMIT || tv[1].tv_nsec == UTIME_OMIT) {
    const int rc = with_attributes(request, path, [&present](const Answer& answer) {
      present[0] = answer.get_long(Key::kLastAccessed);
      present[1] = answer.get_long(Key::kLastModified);
    });
    if (rc != 0) return rc;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  jlong times[2];
  for (int i = 0; i < 2; ++i) {
    times[i] = tv[i].tv_nsec == UTIME_OMIT ? present[i]
                                           : milliseconds(tv[i].tv_nsec == UTIME_NOW ? now : tv[i]);
  }
  return fs_request(request, FS_OP_UTIMENS, path, Rules{},
                    map_argument({Key::kLastAccessed, Key::kLastModified}, times), status_only);
}

int halvex_truncate(const char* path, off_t size) {
  return fs_request(FS_OP_TRUNCATE, path, Rules{},
                    map_argument({Key::kSize}, {static_cast<jlong>(size)}), status_only);
}

// Modes and owners are not carried by the host: both succeed without effect.
int halvex_chmod(const char*, mode_t) { return 0; }
int halvex_chown(const char*, uid_t, gid_t) { return 0; }

// Deliberate: a refused mkdir or symlink is EACCES whatever the host's error code says.
int halvex_mkdir(const char* path, mode_t) {
  return fs_request(FS_OP_MKDIR, path, Rules{Refusal::kAccessDenied}, no_argument, status_only);
}
int halvex_symlink(const char* target, const char* link) {
  return fs_request(FS_OP_SYMLINK, link, Rules{Refusal::kAccessDenied}, text_argument(target),
                    status_only);
}

// unlink and rmdir are one request: the host knows which kind of entry the path names.
int halvex_unlink(const char* path) {
  const int rc = fs_request(FS_OP_DELETE, path, Rules{}, no_argument, status_only);
  if (rc == 0) current_inodes().removed(path);
  return rc;
}
int halvex_rmdir(const char* path) { return halvex_unlink(path); }

int halvex_rename(const char* from, const char* to) {
  Request request;
  const int rc =
      fs_request(request, FS_OP_RENAME, from, {from, to}, Rules{}, text_argument(to), status_only);
  if (rc == 0) current_inodes().renamed(from, to);
  return rc;
}

namespace {

// Offers every String of the array to the filler, each with its reference released before the
// next is taken, so a directory of any size lists in constant reference space.
void offer_each(JNIEnv* env, const JdkClasses* jdk, jobjectArray names, void* buf,
                fuse_fill_dir_t filler) {
  const jsize count = env->GetArrayLength(names);
  std::string bytes;
  for (jsize i = 0; i < count; ++i) {
    const LocalRef<jobject> child(env, env->GetObjectArrayElement(names, i));
    if (!is_instance(env, child.get(), jdk->string)) continue;  // null or not a name: skipped
    if (!name_from_java(env, static_cast<jstring>(child.get()), bytes)) continue;
    offer_name(filler, buf, bytes.c_str());
  }
}
// The same names at a cost that does not grow with their number of JNI calls: the String[] is
// joined around "\0" in Java, copied out at once and cut up here. False, with nothing offered,
// when that cannot tell the names apart (a name holding "\0" itself) or Java failed.
bool offer_joined(JNIEnv* env, const JdkClasses* jdk, jobjectArray names, void* buf,
                  fuse_fill_dir_t filler) {
  const jsize count = env->GetArrayLength(names);
  if (count == 0) return true;
  const LocalRef<jstring> joined(env, static_cast<jstring>(env->CallStaticObjectMethod(
                                          jdk->string, jdk->string_join, jdk->nul, names)));
  if (clear_exception(env) || !joined) return false;
  std::vector<jchar> text(static_cast<size_t>(env->GetStringLength(joined.get())));
  env->GetStringRegion(joined.get(), 0, static_cast<jsize>(text.size()), text.data());
  if (clear_exception(env)) return false;
  if (std::count(text.begin(), text.end(), jchar{0}) != count - 1) return false;
  static constexpr jchar kNull[] = {'n', 'u', 'l', 'l'};  // how String.join writes a null
  const jchar* piece = text.data();
  const jchar* const end = text.data() + text.size();
  for (jsize i = 0; i < count; ++i) {
    const jchar* stop = std::find(piece, end, jchar{0});
    const bool maybe_null = std::equal(piece, stop, std::begin(kNull), std::end(kNull));
    if (!maybe_null || LocalRef<jobject>(env, env->GetObjectArrayElement(names, i))) {
      offer_name(filler, buf, bytes_from_utf16(piece, static_cast<jsize>(stop - piece)).c_str());
    }
    piece = stop + 1;
  }
  return true;
}

// Offers the names of a host's List to the filler: in one piece when every element is a String
// or null, else one by one, skipping the rest.
int list_children(JNIEnv* env, jobject children, void* buf, fuse_fill_dir_t filler) {
  const JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr || !is_instance(env, children, jdk->list)) return -EIO;
  LocalRef<jobjectArray> names(env, static_cast<jobjectArray>(env->CallObjectMethod(
                                        children, jdk->list_to_typed_array, jdk->no_strings)));
  if (!clear_exception(env) && names && offer_joined(env, jdk, names.get(), buf, filler)) return 0;
  names = LocalRef<jobjectArray>(
      env, static_cast<jobjectArray>(env->CallObjectMethod(children, jdk->list_to_array)));
  if (clear_exception(env) || !names) return -EIO;
  offer_each(env, jdk, names.get(), buf, filler);
  return 0;
}

}  // namespace

int halvex_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                   struct fuse_file_info*) {
  Request request;
  return fs_request(request, FS_OP_READDIR, path, Rules{}, no_argument, [&](const Answer& answer) {
    return list_children(request.env(), answer.get_object(Key::kChildren).get(), buf, filler);
  });
}

// Fills at most size - 1 bytes of the link text and always terminates it. Deliberate: a refused
// readlink is ENOENT for 404 and EIO for anything else, the host's error code unread.
int halvex_readlink(const char* path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  Request request;
  return ask(
      request, {path}, Rules{Refusal::kNotFoundOrIo},
      [path](Request& r) { return made(r.name(path)); },
      [&](const LocalRef<jstring>& jpath) {
        return request.call(kReadLink, jpath.get(), static_cast<jint>(size));
      },
      [&](const Answer& answer, const LocalRef<jstring>&) {
        size_t count = static_cast<uint32_t>(answer.get_int(Key::kBytesRead));
        if (count >= size) count = size - 1;
        const LocalRef<jobject> link = answer.get_object(Key::kLinkPath);
        const JdkClasses* jdk = request.jdk();
        std::string text;
        if (jdk == nullptr || !is_instance(request.env(), link.get(), jdk->string) ||
            !name_from_java(request.env(), static_cast<jstring>(link.get()), text)) {
          return -EIO;
        }
        if (count > text.size()) count = text.size();
        std::memcpy(buf, text.data(), count);
        buf[count] = '\0';
        return 0;
      });
}

namespace {

// Stores the handle of a 200 answer to open or create; the handle must be a String or null. Its
// global reference is carried in fh until release.
int keep_handle(Request& request, const Answer& answer, struct fuse_file_info* fi) {
  const LocalRef<jobject> handle = answer.get_object(Key::kHandle);
  const JdkClasses* jdk = request.jdk();
  JNIEnv* env = request.env();
  if (jdk == nullptr || (handle && !is_instance(env, handle.get(), jdk->string))) return -EIO;
  GlobalRef<jobject> global(env, handle ? env->NewGlobalRef(handle.get()) : nullptr);
  if (handle && !global) return -EIO;
  fi->fh = handle_to_fh(global.release());
  return 0;
}

// open and create: the host's answer opens the file, its handle lives in fh until release.
int open_file(jint op, const char* path, const char* access, struct fuse_file_info* fi) {
  Request request;
  auto keep = [&](const Answer& answer) { return keep_handle(request, answer, fi); };
  if (access == nullptr) return fs_request(request, op, path, Rules{}, no_argument, keep);
  return fs_request(request, op, path, Rules{}, text_argument(access), keep);
}

const char* access_mode(int flags) {
  if (flags & O_RDWR) return "2";
  if (flags & O_WRONLY) return "1";
  return "0";
}

}  // namespace

int halvex_open(const char* path, struct fuse_file_info* fi) {
  return open_file(FS_OP_OPEN, path, access_mode(fi->flags), fi);
}

int halvex_create(const char* path, mode_t, struct fuse_file_info* fi) {
  return open_file(FS_OP_CREATE, path, nullptr, fi);
}

namespace {

// A host's byte count as libfuse may take it: an errno value or at most `size` bytes; anything
// else is an I/O error.
int checked_count(jint count, size_t size) {
  const bool taken = count >= kLowestErrno && static_cast<jlong>(count) <= static_cast<jlong>(size);
  return taken ? count : -EIO;
}

// A read or write of the open file's handle with `data` as the byte array.
auto data_call(Request& request, const HostMethod<jstring, jbyteArray, jint, jlong>& method,
               const struct fuse_file_info* fi, size_t size, off_t offset) {
  return [&request, &method, fi, size, offset](const LocalRef<jbyteArray>& data) {
    return request.call(method, static_cast<jstring>(fh_to_handle(fi->fh)), data.get(),
                        static_cast<jint>(size), static_cast<jlong>(offset));
  };
}

}  // namespace

// Never copies or returns more than size bytes; a failed read is an error, not end of file.
int halvex_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  Request request;
  return ask(
      request, {}, Rules{},
      [size](Request& r) { return r.read_array(static_cast<jsize>(size + 1)); },
      data_call(request, kReadFileData, fi, size, offset),
      [&](const Answer& answer, const LocalRef<jbyteArray>& data) {
        const int count = checked_count(answer.get_int(Key::kBytesRead), size);
        if (count > 0) {
          request.env()->GetByteArrayRegion(data.get(), 0, count, reinterpret_cast<jbyte*>(buf));
        }
        return count;
      });
}

// Short writes are returned as the host reports them. Deliberate: a thread that cannot be
// attached fails a write with EPERM, where every other request gets EIO; hosts' callers may tell
// the two apart.
int halvex_write(const char*, const char* buf, size_t size, off_t offset,
                 struct fuse_file_info* fi) {
  Request request;
  return ask(
      request, {}, Rules{Refusal::kMapped, -EPERM},
      [buf, size](Request& r) {
        auto data = new_byte_array(r.env(), static_cast<jsize>(size));
        if (data) {
          r.env()->SetByteArrayRegion(data->get(), 0, static_cast<jsize>(size),
                                      reinterpret_cast<const jbyte*>(buf));
        }
        return data;
      },
      data_call(request, kWriteFileData, fi, size, offset),
      [size](const Answer& answer, const LocalRef<jbyteArray>&) {
        return checked_count(answer.get_int(Key::kBytesWritten), size);
      });
}

// Always 0. Once the host could be asked, the handle's global reference goes, whatever it said.
int halvex_release(const char* path, struct fuse_file_info* fi) {
  Request request;
  if (request.env() == nullptr) return 0;
  const GlobalRef<jobject> handle(request.env(), fh_to_handle(fi->fh));
  fs_request(
      request, FS_OP_RELEASE, path, Rules{},
      [&handle](Request& r) -> Argument {
        return LocalRef<jobject>(r.env(), r.env()->NewLocalRef(handle.get()));
      },
      status_only);
  return 0;
}

void* halvex_init(struct fuse_conn_info*) { return begin_session(); }
void halvex_destroy(void*) { end_session(); }

namespace {

// libfuse and fusermount read an argument that begins with "-" as an option; such a mount point
// is a relative path, and "./" in front names the same directory.
std::string mountpoint_argument(const char* path) {
  return path[0] == '-' ? std::string("./") + path : std::string(path);
}

void record_mount(const std::string& mountpoint) {
  std::lock_guard<std::mutex> lock(record_mutex);
  std::free(halvexfs_ctx.mountpoint);
  halvexfs_ctx.mountpoint = strdup(mountpoint.c_str());
  halvexfs_ctx.mounted = halvexfs_ctx.mountpoint != nullptr;
}

// libfuse starts every worker with the stack size that FUSE_THREAD_STACK names, or else with the
// system's default, the stack limit of 8 MiB: a busy mount runs hundreds of workers at once, and
// a few hundred of those fill a 32-bit VM's address space, after which libfuse can start no more.
// Workers get what the VM gives its own threads by default instead, so that host code runs on
// them as on any Java thread: 320 KiB on i386, 1 MiB on x86_64. The deepest requests measured
// took 48 KiB and 128 KiB of that, the VM's guard zones (32 KiB and 96 KiB) included. A host
// whose environment names a size keeps it.
void size_worker_stacks() {
  constexpr const char* kWorkerStack = sizeof(void*) == 4 ? "327680" : "1048576";
  setenv("FUSE_THREAD_STACK", kWorkerStack, 0);
}

// Records the mount, serves it with `session`, which libfuse holds for the whole mount, and
// records how the mount thread ended.
void serve_mount(const char* path, const char* fs_name, MountSession session) {
  const std::string mountpoint = mountpoint_argument(path);
  record_mount(mountpoint);
  size_worker_stacks();
  InodeNumbers inodes;
  session.settings.inodes = &inodes;
  state_ended(session.state_id, run_fuse(mountpoint.c_str(), fs_name, session));
}

// What a mount thread is started with, owned by the thread.
struct MountJob {
  MountSession session;
  char* path;     // heap copies, freed with the job
  char* fs_name;  //
  ~MountJob() {
    std::free(path);
    std::free(fs_name);
  }
};

void* mount_thread(void* job) {
  const std::unique_ptr<MountJob> owned(static_cast<MountJob*>(job));
  serve_mount(owned->path, owned->fs_name, owned->session);
  return nullptr;
}

}  // namespace

std::vector<const char*> mount_arguments(std::initializer_list<const char*> leading,
                                         const char* fs_name, const MountSettings& settings,
                                         std::string& fsname) {
  fsname = std::string("fsname=") + fs_name;
  std::vector<const char*> argv = {"Tessaline"};
  argv.insert(argv.end(), leading);
  argv.insert(argv.end(), {"-o", fsname.c_str()});
  argv.insert(argv.end(), std::begin(kMountOptions), std::end(kMountOptions));
  if (settings.read_only) argv.insert(argv.end(), {"-o", "ro"});
  return argv;
}

int start_mount_thread(const char* mountpoint, const char* fs_name, const MountSettings& settings) {
  std::unique_ptr<MountJob> job(new (std::nothrow)
                                    MountJob{{settings, -1}, strdup(mountpoint), strdup(fs_name)});
  if (!job || job->path == nullptr || job->fs_name == nullptr) return -ENOMEM;
  // Recorded before the thread exists, so that a host asking right after mount hears "starting".
  job->session.state_id = state_begin(mountpoint);
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, mount_thread, job.get());
  if (rc != 0) {
    state_forget(job->session.state_id);
    return -rc;
  }
  static_cast<void>(job.release());  // the thread's now
  pthread_detach(thread);            // nobody joins a mount thread
  return 0;
}

}  // namespace halvex

using namespace halvex;

// Serves with the settings the record holds and the default name: a mount started here has no
// settings of its own.
void* halvexfs_mount(void* path) {
  const char* mountpoint = static_cast<const char*>(path);
  serve_mount(mountpoint, kDefaultFsName, {recorded_settings(), state_begin(mountpoint)});
  return nullptr;
}
int halvexfs_unmount(void) {
  std::lock_guard<std::mutex> lock(record_mutex);
  if (!halvexfs_ctx.mounted) return -1;
  // fusermount -uz detaches a mount of either libfuse; a machine with only libfuse 3's tools
  // has it as fusermount3.
  pid_t child;
  int rc = ENOENT;
  for (const char* program : {"fusermount", "fusermount3"}) {
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("-uz"), halvexfs_ctx.mountpoint,
                    nullptr};
    // Spawned, never forked: a forked copy of the JVM must not run the VM's exit handlers.
    rc = posix_spawnp(&child, program, nullptr, nullptr, argv, environ);
    if (rc != ENOENT) break;
  }
  if (rc != 0) return -rc;  // the record stays, so a later unmount can retry
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  halvexfs_ctx.mounted = false;
  std::free(halvexfs_ctx.mountpoint);
  halvexfs_ctx.mountpoint = nullptr;
  return 0;
}

// Every slot not named here is null, so libfuse answers those requests as not supported.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct fuse_operations halvex_oper = with_libfuse_flags<struct fuse_operations>({
    .getattr = slot_getattr,
    .readlink = halvex_readlink,
    .mkdir = halvex_mkdir,
    .unlink = halvex_unlink,
    .rmdir = halvex_rmdir,
    .symlink = halvex_symlink,
    .rename = slot_rename,
    .chmod = slot_chmod,
    .chown = slot_chown,
    .truncate = slot_truncate,
    .open = halvex_open,
    .read = halvex_read,
    .write = slot_write,
    .statfs = halvex_statfs,
    .release = halvex_release,
    .opendir = slot_opendir,
    .readdir = slot_readdir,
    .releasedir = slot_releasedir,
    .init = slot_init,
    .destroy = halvex_destroy,
    .create = halvex_create,
    .utimens = slot_utimens,
});
#pragma GCC diagnostic pop
