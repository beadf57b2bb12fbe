#include "fs.h"

#include <dlfcn.h>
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
#include <string>
#include <vector>

#include "jni_guards.h"
#include "names.h"

extern char** environ;

struct halvexfs_context halvexfs_ctx = {nullptr, nullptr, false};

namespace halvex {
namespace {

// Operation codes of FSCallback.
enum : jint {
  FS_OP_STATFS = 0,
  FS_OP_OPEN = 1,
  FS_OP_CREATE = 2,
  FS_OP_MKDIR = 3,
  FS_OP_DELETE = 4,
  FS_OP_RENAME = 5,
  FS_OP_RELEASE = 6,
  FS_OP_READDIR = 9,
  FS_OP_GETATTR = 10,
  FS_OP_UTIMENS = 11,
  FS_OP_TRUNCATE = 12,
  FS_OP_SYMLINK = 20,
};

constexpr jint FS_STATUS_OK = 200;
constexpr jint FS_STATUS_NOT_FOUND = 404;

constexpr const char* kHostClass = "com/halvex/filesystem/FileSystemCallback";
constexpr const char* kFSCallback = "FSCallback";
constexpr const char* kFSCallbackSig = "(ILjava/lang/String;Ljava/lang/Object;)Ljava/util/Map;";
constexpr const char* kReadLink = "ReadLink";
constexpr const char* kReadLinkSig = "(Ljava/lang/String;I)Ljava/util/Map;";
constexpr const char* kReadFileData = "ReadFileData";
constexpr const char* kWriteFileData = "WriteFileData";
constexpr const char* kFileDataSig = "(Ljava/lang/String;[BIJ)Ljava/util/Map;";

// The longest name a path component may have, as on local filesystems: a longer name could be
// created here and then not be copied anywhere else.
constexpr size_t kNameMax = 255;

// The most negative read or write result that libfuse accepts as an errno value.
constexpr jint kLowestErrno = -4095;

// The mount record's two shared fields are only touched under this lock.
std::mutex record_mutex;

// Host error codes 0..7, in order; everything else is an I/O error.
int get_ret_code(int host_error) {
  static constexpr int kErrno[] = {EIO, ETIMEDOUT, EINTR, EISDIR, ENXIO, ENOSPC, EACCES, EEXIST};
  const auto code = static_cast<unsigned>(host_error);
  return code < sizeof kErrno / sizeof kErrno[0] ? -kErrno[code] : -EIO;
}

// The host's answer map, owned by the request that received it.
class Answer {
 public:
  Answer(JNIEnv* env, jobject map)
      : env_(env), map_(env, map), status_(map ? map_get_int_value(env, map, "status") : -1) {}

  // False when the request failed before the host could answer (no class or method, the host
  // threw, or answered null).
  explicit operator bool() const { return static_cast<bool>(map_); }
  jint status() const { return status_; }
  bool ok() const { return status_ == FS_STATUS_OK; }
  int mapped_error() const { return get_ret_code(get_int("error")); }

  jint get_int(const char* key) const { return map_get_int_value(env_, map_.get(), key); }
  jlong get_long(const char* key) const { return map_get_long_value(env_, map_.get(), key); }
  jboolean get_bool(const char* key) const { return map_get_bool_value(env_, map_.get(), key); }
  LocalRef<jobject> get_object(const char* key) const {
    return {env_, map_get_object_value(env_, map_.get(), key)};
  }

 private:
  JNIEnv* env_;
  LocalRef<jobject> map_;
  jint status_;
};

// One request to the host on the calling thread, from attach to detach. The frame owns every
// local reference it makes and releases them before the thread is detached.
class Frame {
 public:
  Frame() : attach_(halvexfs_ctx.jvm), class_(attach_.env(), nullptr) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() {
    for (int i = 0; i < owned_count_; ++i) env()->DeleteLocalRef(owned_[i]);
  }

  // Null when the thread could not be attached.
  JNIEnv* env() const { return attach_.env(); }

  // Looks up the host class and one of its static methods; false (exception cleared) when the
  // thread is not attached or either is missing.
  bool find(const char* method, const char* signature) {
    if (env() == nullptr) return false;
    class_.reset(env()->FindClass(kHostClass));
    if (class_) method_ = env()->GetStaticMethodID(class_.get(), method, signature);
    return !clear_exception(env()) && method_ != nullptr;
  }

  // Keeps a local reference alive until the frame ends; null (exception cleared) stays null.
  template <typename T>
  T own(T ref) {
    clear_exception(env());
    if (ref != nullptr) owned_[owned_count_++] = ref;
    return ref;
  }

  // Java string of a name that came from the system, owned by the frame.
  jstring name(const char* bytes) { return own(name_to_java(env(), bytes)); }

  // Calls the method found; a failed call gives an empty Answer with its exception cleared.
  template <typename... Args>
  Answer call(Args... args) {
    jobject map = env()->CallStaticObjectMethod(class_.get(), method_, args...);
    if (clear_exception(env())) map = nullptr;
    return Answer(env(), map);
  }

 private:
  AttachGuard attach_;
  LocalRef<jclass> class_;
  jmethodID method_ = nullptr;
  jobject owned_[3] = {};  // at most a path, a String argument or argument map, a byte array
  int owned_count_ = 0;
};

// True when some component of `path` is longer than kNameMax bytes.
bool name_too_long(const char* path) {
  size_t length = 0;
  for (const char* p = path; *p != '\0'; ++p) {
    length = *p == '/' ? 0 : length + 1;
    if (length > kNameMax) return true;
  }
  return false;
}

// First half of every FSCallback request: attach, look up the host class and FSCallback, make
// the path string and, when `arg_map` is asked for, an empty java.util.HashMap. 0 when all is
// ready; -ENAMETOOLONG for a path the host must never see; -EIO when any step failed, also when
// the thread cannot be attached (the host is never told of a request that it did not see happen).
int halvex_fscallback_prepare(Frame& frame, const char* path, jstring* jpath, jobject* arg_map) {
  if (name_too_long(path)) return -ENAMETOOLONG;
  if (!frame.find(kFSCallback, kFSCallbackSig)) return -EIO;
  *jpath = frame.name(path);
  if (*jpath == nullptr) return -EIO;
  if (arg_map == nullptr) return 0;
  const JdkClasses* jdk = jdk_classes(frame.env());
  if (jdk == nullptr) return -EIO;
  *arg_map = frame.own(frame.env()->NewObject(jdk->hash_map, jdk->hash_map_init));
  return *arg_map != nullptr ? 0 : -EIO;
}

// How a namespace request reports a refusal.
enum class Refusal { kMapped, kAccessDenied };

// An FSCallback request whose answer carries only its status; `text`, when given, is the
// argument as a String.
int host_command(jint op, const char* path, const char* text, Refusal refusal) {
  Frame frame;
  jstring jpath;
  if (int rc = halvex_fscallback_prepare(frame, path, &jpath, nullptr)) return rc;
  jstring arg = nullptr;
  if (text != nullptr && (arg = frame.name(text)) == nullptr) return -EIO;
  const Answer answer = frame.call(op, jpath, arg);
  if (!answer) return -EIO;
  if (answer.ok()) return 0;
  return refusal == Refusal::kAccessDenied ? -EACCES : answer.mapped_error();
}

// An FSCallback request with an argument map of 64-bit values, answered by status alone.
template <size_t N>
int host_update(jint op, const char* path, const char* const (&keys)[N], const jlong (&values)[N]) {
  Frame frame;
  jstring jpath;
  jobject arg;
  if (int rc = halvex_fscallback_prepare(frame, path, &jpath, &arg)) return rc;
  for (size_t i = 0; i < N; ++i) map_set_long_value(frame.env(), arg, keys[i], values[i]);
  const Answer answer = frame.call(op, jpath, arg);
  if (!answer) return -EIO;
  return answer.ok() ? 0 : answer.mapped_error();
}

// Host handles travel in fuse_file_info::fh as the global reference's bits, sign-extended on
// 32-bit targets.
uint64_t handle_to_fh(jobject handle) {
  return static_cast<uint64_t>(static_cast<int64_t>(reinterpret_cast<intptr_t>(handle)));
}
jobject fh_to_handle(uint64_t fh) {
  return reinterpret_cast<jobject>(static_cast<uintptr_t>(fh));
}

mode_t mode_for(jint type) {
  switch (type) {
    case 0: return S_IFREG | 0444;
    case 1: return S_IFDIR | 0555;
    case 2: return S_IFLNK | 0777;
    default: return 0;
  }
}

// Host times are signed milliseconds; the kernel gets whole seconds, truncated toward zero and
// held inside the range of time_t (32 bits on i386), so a far date stays far instead of wrapping.
time_t seconds(jlong ms) {
  using limits = std::numeric_limits<time_t>;
  return static_cast<time_t>(std::clamp<jlong>(ms / 1000, static_cast<jlong>(limits::min()),
                                               static_cast<jlong>(limits::max())));
}

jlong milliseconds(const struct timespec& t) {
  return static_cast<jlong>(t.tv_sec) * 1000 + static_cast<int32_t>(t.tv_nsec) / 1000000;
}

// Asks the host for the attributes of `path` and hands a 200 answer to `read`; 0, or the error
// the request failed with (a 404 is ENOENT).
template <typename Read>
int with_attributes(const char* path, Read read) {
  Frame frame;
  jstring jpath;
  if (int rc = halvex_fscallback_prepare(frame, path, &jpath, nullptr)) return rc;
  const Answer answer = frame.call(FS_OP_GETATTR, jpath, nullptr);
  if (!answer) return -EIO;
  if (answer.status() == FS_STATUS_NOT_FOUND) return -ENOENT;
  if (!answer.ok()) return answer.mapped_error();
  read(answer);
  return 0;
}

int halvex_getattr(const char* path, struct stat* st) {
  if (path[0] == '\0') return -ENOENT;
  std::memset(st, 0, sizeof *st);
  return with_attributes(path, [st](const Answer& answer) {
    const jint type = answer.get_int("type");
    const jboolean writable = answer.get_bool("writable");
    st->st_mtime = seconds(answer.get_long("last_modified"));
    st->st_atime = seconds(answer.get_long("last_accessed"));
    st->st_ctime = seconds(answer.get_long("creation_time"));
    st->st_mode = mode_for(type);
    if (type == 0 || type == 2) st->st_size = answer.get_long("size");
    if (writable) st->st_mode |= 0222;  // an absent flag reads as 255 and so shows as writable
    st->st_uid = getuid();
    st->st_gid = getgid();
  });
}

int halvex_statfs(const char* path, struct statvfs* sv) {
  Frame frame;
  jstring jpath;
  if (int rc = halvex_fscallback_prepare(frame, path, &jpath, nullptr)) return rc;
  const Answer answer = frame.call(FS_OP_STATFS, jpath, nullptr);
  if (!answer) return -EIO;
  if (!answer.ok()) return answer.mapped_error();
  sv->f_bsize = 1024;
  sv->f_frsize = 1024;
  sv->f_blocks = answer.get_long("size");
  sv->f_bfree = answer.get_long("kbLeft");
  sv->f_bavail = sv->f_bfree;
  sv->f_namemax = kNameMax;
  return 0;
}

// A time of a utimens request is a value, UTIME_NOW or UTIME_OMIT (one time changes, the other
// keeps its present value). The host always gets both: the current time for UTIME_NOW and, for
// UTIME_OMIT, what the host reports now, so a failure to ask it fails the request.
int halvex_utimens(const char* path, const struct timespec tv[2]) {
  jlong present[2] = {0, 0};
  if (tv[0].tv_nsec == UTIME_OMIT || tv[1].tv_nsec == UTIME_OMIT) {
    const int rc = with_attributes(path, [&present](const Answer& answer) {
      present[0] = answer.get_long("last_accessed");
      present[1] = answer.get_long("last_modified");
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
  return host_update(FS_OP_UTIMENS, path, {"last_accessed", "last_modified"}, times);
}

int halvex_truncate(const char* path, off_t size) {
  return host_update(FS_OP_TRUNCATE, path, {"size"}, {static_cast<jlong>(size)});
}

// Modes and owners are not carried by the host: both succeed without effect.
int halvex_chmod(const char*, mode_t) { return 0; }
int halvex_chown(const char*, uid_t, gid_t) { return 0; }

// Deliberate: a refused mkdir or symlink is EACCES whatever the host's error code says.
int halvex_mkdir(const char* path, mode_t) {
  return host_command(FS_OP_MKDIR, path, nullptr, Refusal::kAccessDenied);
}
int halvex_symlink(const char* target, const char* link) {
  return host_command(FS_OP_SYMLINK, link, target, Refusal::kAccessDenied);
}

// unlink and rmdir are one request: the host knows which kind of entry the path names.
int halvex_unlink(const char* path) {
  return host_command(FS_OP_DELETE, path, nullptr, Refusal::kMapped);
}
int halvex_rmdir(const char* path) {
  return host_command(FS_OP_DELETE, path, nullptr, Refusal::kMapped);
}
int halvex_rename(const char* from, const char* to) {
  if (name_too_long(to)) return -ENAMETOOLONG;
  return host_command(FS_OP_RENAME, from, to, Refusal::kMapped);
}

int halvex_opendir(const char*, struct fuse_file_info*) { return 0; }
int halvex_releasedir(const char*, struct fuse_file_info*) { return 0; }

int offer_name(fuse_fill_dir_t filler, void* buf, const char* name);  // differs by libfuse

// Offers every String of the list to the filler, each with its reference released before the
// next is taken, so a directory of any size lists in constant reference space.
int list_children(JNIEnv* env, jobject children, void* buf, fuse_fill_dir_t filler) {
  const JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr || !is_instance(env, children, jdk->list)) return -EIO;
  LocalRef<jobjectArray> names(
      env, static_cast<jobjectArray>(env->CallObjectMethod(children, jdk->list_to_array)));
  if (clear_exception(env) || !names) return -EIO;
  const jsize count = env->GetArrayLength(names.get());
  std::string bytes;
  for (jsize i = 0; i < count; ++i) {
    LocalRef<jobject> child(env, env->GetObjectArrayElement(names.get(), i));
    if (!is_instance(env, child.get(), jdk->string)) continue;  // null or not a name: skipped
    if (!name_from_java(env, static_cast<jstring>(child.get()), bytes)) continue;
    offer_name(filler, buf, bytes.c_str());
  }
  return 0;
}

int halvex_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                   struct fuse_file_info*) {
  Frame frame;
  jstring jpath;
  if (int rc = halvex_fscallback_prepare(frame, path, &jpath, nullptr)) return rc;
  const Answer answer = frame.call(FS_OP_READDIR, jpath, nullptr);
  if (!answer) return -EIO;
  if (!answer.ok()) return answer.mapped_error();
  return list_children(frame.env(), answer.get_object("children").get(), buf, filler);
}

// Fills at most size - 1 bytes of the link text and always terminates it.
int halvex_readlink(const char* path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  if (name_too_long(path)) return -ENAMETOOLONG;
  Frame frame;
  if (!frame.find(kReadLink, kReadLinkSig)) return -EIO;
  jstring jpath = frame.name(path);
  if (jpath == nullptr) return -EIO;
  const Answer answer = frame.call(jpath, static_cast<jint>(size));
  if (!answer) return -EIO;
  if (!answer.ok()) return answer.status() == FS_STATUS_NOT_FOUND ? -ENOENT : -EIO;
  size_t count = static_cast<uint32_t>(answer.get_int("bytesRead"));
  if (count >= size) count = size - 1;
  const LocalRef<jobject> link = answer.get_object("linkPath");
  const JdkClasses* jdk = jdk_classes(frame.env());
  std::string text;
  if (jdk == nullptr || !is_instance(frame.env(), link.get(), jdk->string) ||
      !name_from_java(frame.env(), static_cast<jstring>(link.get()), text)) {
    return -EIO;
  }
  if (count > text.size()) count = text.size();
  std::memcpy(buf, text.data(), count);
  buf[count] = '\0';
  return 0;
}

// Stores the handle of a 200 answer to open or create; the handle must be a String or null.
int keep_handle(JNIEnv* env, const Answer& answer, struct fuse_file_info* fi) {
  const LocalRef<jobject> handle = answer.get_object("handle");
  const JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr || (handle && !is_instance(env, handle.get(), jdk->string))) return -EIO;
  jobject global = handle ? env->NewGlobalRef(handle.get()) : nullptr;
  if (handle && global == nullptr) return -EIO;
  fi->fh = handle_to_fh(global);
  return 0;
}

// open and create: the host's answer opens the file, its handle lives in fh until release.
int open_file(jint op, const char* path, const char* access, struct fuse_file_info* fi) {
  Frame frame;
  jstring jpath;
  if (int rc = halvex_fscallback_prepare(frame, path, &jpath, nullptr)) return rc;
  jstring arg = access ? frame.own(frame.env()->NewStringUTF(access)) : nullptr;
  if (access && arg == nullptr) return -EIO;
  const Answer answer = frame.call(op, jpath, arg);
  if (!answer) return -EIO;
  if (!answer.ok()) return answer.mapped_error();
  return keep_handle(frame.env(), answer, fi);
}

const char* access_mode(int flags) {
  if (flags & O_RDWR) return "2";
  if (flags & O_WRONLY) return "1";
  return "0";
}

int halvex_open(const char* path, struct fuse_file_info* fi) {
  return open_file(FS_OP_OPEN, path, access_mode(fi->flags), fi);
}

int halvex_create(const char* path, mode_t, struct fuse_file_info* fi) {
  return open_file(FS_OP_CREATE, path, nullptr, fi);
}

// A host's byte count as libfuse may take it: an errno value or at most `size` bytes; anything
// else is an I/O error.
int checked_count(jint count, size_t size) {
  const bool taken = count >= kLowestErrno && static_cast<jlong>(count) <= static_cast<jlong>(size);
  return taken ? count : -EIO;
}

// Never copies or returns more than size bytes; a failed read is an error, not end of file.
int halvex_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  Frame frame;
  if (!frame.find(kReadFileData, kFileDataSig)) return -EIO;
  jbyteArray data = frame.own(frame.env()->NewByteArray(static_cast<jsize>(size + 1)));
  if (data == nullptr) return -EIO;
  const Answer answer = frame.call(fh_to_handle(fi->fh), data, static_cast<jint>(size),
                                   static_cast<jlong>(offset));
  if (!answer) return -EIO;
  if (!answer.ok()) return answer.mapped_error();
  const int count = checked_count(answer.get_int("bytesRead"), size);
  if (count > 0) {
    frame.env()->GetByteArrayRegion(data, 0, count, reinterpret_cast<jbyte*>(buf));
  }
  return count;
}

// Short writes are returned as the host reports them.
int halvex_write(const char*, const char* buf, size_t size, off_t offset,
                 struct fuse_file_info* fi) {
  Frame frame;
  if (frame.env() == nullptr) return -EPERM;
  if (!frame.find(kWriteFileData, kFileDataSig)) return -EIO;
  jbyteArray data = frame.own(frame.env()->NewByteArray(static_cast<jsize>(size)));
  if (data == nullptr) return -EIO;
  frame.env()->SetByteArrayRegion(data, 0, static_cast<jsize>(size),
                                  reinterpret_cast<const jbyte*>(buf));
  const Answer answer = frame.call(fh_to_handle(fi->fh), data, static_cast<jint>(size),
                                   static_cast<jlong>(offset));
  if (!answer) return -EIO;
  return answer.ok() ? checked_count(answer.get_int("bytesWritten"), size) : answer.mapped_error();
}

// Always 0. Once the host could be asked, the handle's global reference goes, whatever it said.
int halvex_release(const char* path, struct fuse_file_info* fi) {
  Frame frame;
  if (frame.env() == nullptr) return 0;
  const jobject handle = fh_to_handle(fi->fh);
  jstring jpath;
  if (halvex_fscallback_prepare(frame, path, &jpath, nullptr) == 0) {
    frame.call(FS_OP_RELEASE, jpath, handle);
  }
  if (handle != nullptr) frame.env()->DeleteGlobalRef(handle);
  return 0;
}

void* halvex_init(struct fuse_conn_info*) { return nullptr; }
void halvex_destroy(void*) {}

// The options of every mount. noforget keeps libfuse's node for every entry the kernel has seen
// until it is removed through the mount, so an inode number lasts as long as its file and does not
// change when the kernel drops its cached inodes.
constexpr const char* kMountOptions[] = {"-o", "fsname=Tessaline", "-o", "attr_timeout=60",
                                         "-o", "noforget"};

// ---- What differs between libfuse 2 and libfuse 3 ----
// The table's slots whose arguments differ, the listing's filler, how the loop is run. The
// libfuse 3 slots drop what libfuse 3 added: the file info (a path always comes, since
// nullpath_ok is not set) and the readdir flags (slot_init turns readdirplus off).
#if FUSE_USE_VERSION >= 30
// A function of libfuse that older versions lack, or null.
template <typename Function>
Function lookup(void* library, const char* name) {
  return library != nullptr ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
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
int slot_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                 struct fuse_file_info* fi, enum fuse_readdir_flags) {
  return halvex_readdir(path, buf, filler, offset, fi);
}
// A rename that must not replace its target, or that swaps two entries, cannot be told to the
// host, which has only the plain rename: it is refused, as the kernel refuses it for libfuse 2.
int slot_rename(const char* from, const char* to, unsigned int flags) {
  return flags != 0 ? -EINVAL : halvex_rename(from, to);
}
// The kernel gets the requests that libfuse 2 lets it make: reads one at a time (libfuse 2's
// sync_read), 4 KiB writes (no big_writes), truncation as its own request rather than an
// O_TRUNC open the host would not see, no readdirplus, and cached data kept across attribute
// changes. The config needs nothing: the option vector sets attr_timeout and noforget.
void* slot_init(struct fuse_conn_info* conn, struct fuse_config*) {
  conn->want &= ~(FUSE_CAP_ASYNC_READ | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_READDIRPLUS |
                  FUSE_CAP_AUTO_INVAL_DATA);
  conn->max_write = 4096;
  return halvex_init(conn);
}
int offer_name(fuse_fill_dir_t filler, void* buf, const char* name) {
  return filler(buf, name, nullptr, 0, static_cast<enum fuse_fill_dir_flags>(0));
}
// The multi-threaded loop with the workers as libfuse 2 keeps them: a new one whenever all are
// busy, at most 10 idle. libfuse 3.12 and later stop at 10 workers unless the loop's config says
// otherwise (100000 is the most they take); that config is used when the library has it, so that
// the bridge still loads with an older libfuse 3, which has no such limit.
void serve(struct fuse* fuse) {
  void* library = dlopen("libfuse3.so.3", RTLD_NOW | RTLD_NOLOAD);
  auto create = lookup<struct fuse_loop_config* (*)()>(library, "fuse_loop_cfg_create");
  auto idle = lookup<void (*)(struct fuse_loop_config*, unsigned)>(
      library, "fuse_loop_cfg_set_idle_threads");
  auto most = lookup<void (*)(struct fuse_loop_config*, unsigned)>(library,
                                                                   "fuse_loop_cfg_set_max_threads");
  auto loop = lookup<int (*)(struct fuse*, struct fuse_loop_config*)>(library, "fuse_loop_mt_312");
  auto destroy = lookup<void (*)(struct fuse_loop_config*)>(library, "fuse_loop_cfg_destroy");
  if (create && idle && most && loop && destroy) {
    struct fuse_loop_config* config = create();
    idle(config, 10);
    most(config, 100000);
    loop(fuse, config);
    destroy(config);
  } else {
    fuse_loop_mt(fuse, 0);
  }
  if (library != nullptr) dlclose(library);
}

// libfuse 3's own main moves the whole process to "/", also in the foreground. The host's
// relative paths must keep their meaning, so its steps are taken here, without that one: the
// options (sync_read and the write size are asked for in slot_init), the mount point made
// absolute as libfuse 2 does, the mount, the signal handlers libfuse installs where the process
// has none of its own (the JVM has), the loop, the unmount.
void run_fuse(const char* mountpoint) {
  std::vector<const char*> argv = {"Tessaline"};
  argv.insert(argv.end(), std::begin(kMountOptions), std::end(kMountOptions));
  struct fuse_args args =
      FUSE_ARGS_INIT(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
  struct fuse* fuse = fuse_new(&args, &halvex_oper, sizeof halvex_oper, nullptr);
  const std::unique_ptr<char, decltype(&std::free)> absolute(realpath(mountpoint, nullptr),
                                                             std::free);
  if (fuse != nullptr && fuse_mount(fuse, absolute ? absolute.get() : mountpoint) == 0) {
    struct fuse_session* session = fuse_get_session(fuse);
    if (fuse_set_signal_handlers(session) == 0) {
      serve(fuse);
      fuse_remove_signal_handlers(session);
    }
    fuse_unmount(fuse);
  }
  if (fuse != nullptr) fuse_destroy(fuse);
  fuse_opt_free_args(&args);
}
#else
constexpr auto& slot_getattr = halvex_getattr;
constexpr auto& slot_truncate = halvex_truncate;
constexpr auto& slot_chmod = halvex_chmod;
constexpr auto& slot_chown = halvex_chown;
constexpr auto& slot_utimens = halvex_utimens;
constexpr auto& slot_readdir = halvex_readdir;
constexpr auto& slot_rename = halvex_rename;
constexpr auto& slot_init = halvex_init;
int offer_name(fuse_fill_dir_t filler, void* buf, const char* name) {
  return filler(buf, name, nullptr, 0);
}
// libfuse's own main, in the foreground.
void run_fuse(const char* mountpoint) {
  std::vector<const char*> argv = {"Tessaline", "-f"};
  argv.insert(argv.end(), std::begin(kMountOptions), std::end(kMountOptions));
  argv.insert(argv.end(), {"-o", "sync_read", mountpoint});
  fuse_main_real(static_cast<int>(argv.size()), const_cast<char**>(argv.data()), &halvex_oper,
                 sizeof halvex_oper, nullptr);
}
#endif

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

void* mount_thread(void* path) {
  halvexfs_mount(path);
  std::free(path);
  return nullptr;
}

}  // namespace

int start_mount_thread(const char* mountpoint) {
  char* copy = strdup(mountpoint);
  if (copy == nullptr) return ENOMEM;
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, mount_thread, copy);
  if (rc != 0) {
    std::free(copy);
    return rc;
  }
  pthread_detach(thread);  // nobody joins a mount thread
  return 0;
}

}  // namespace halvex

using namespace halvex;

void* halvexfs_mount(void* path) {
  const std::string mountpoint = mountpoint_argument(static_cast<const char*>(path));
  record_mount(mountpoint);
  run_fuse(mountpoint.c_str());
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
struct fuse_operations halvex_oper = {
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
    .write = halvex_write,
    .statfs = halvex_statfs,
    .release = halvex_release,
    .opendir = halvex_opendir,
    .readdir = slot_readdir,
    .releasedir = halvex_releasedir,
    .init = slot_init,
    .destroy = halvex_destroy,
    .create = halvex_create,
    .utimens = slot_utimens,
#if FUSE_USE_VERSION < 30
    .flag_utime_omit_ok = 1,  // libfuse 3 always passes UTIME_NOW and UTIME_OMIT on
#endif
};
#pragma GCC diagnostic pop
