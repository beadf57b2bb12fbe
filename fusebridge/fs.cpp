#include "fs.h"

#include <dlfcn.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <vector>

#include "jni_guards.h"
#include "names.h"

extern char** environ;

struct halvexfs_context halvexfs_ctx = {nullptr, nullptr, false, false, false};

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

// A static method of the host class with its JNI signature and the argument types that signature
// takes, so that a call with other arguments does not compile.
template <typename... Args>
struct HostMethod {
  int slot;  // its place among the method ids kept in worker mode
  const char* name;
  const char* signature;
};

constexpr HostMethod<jint, jstring, jobject> kFSCallback{
    0, "FSCallback", "(ILjava/lang/String;Ljava/lang/Object;)Ljava/util/Map;"};
constexpr HostMethod<jstring, jint> kReadLink{1, "ReadLink",
                                              "(Ljava/lang/String;I)Ljava/util/Map;"};
constexpr HostMethod<jstring, jbyteArray, jint, jlong> kReadFileData{
    2, "ReadFileData", "(Ljava/lang/String;[BIJ)Ljava/util/Map;"};
constexpr HostMethod<jstring, jbyteArray, jint, jlong> kWriteFileData{
    3, "WriteFileData", "(Ljava/lang/String;[BIJ)Ljava/util/Map;"};
constexpr int kHostMethods = 4;

// The name a worker thread that stays attached has in the VM.
constexpr const char* kWorkerThreadName = "fusebridge worker";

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

// Worker threads that stay attached are detached by this key's destructor when they end, so
// libfuse retiring an idle worker, or the last worker of an unmount, leaves nothing behind.
void detach_worker(void* vm) { static_cast<JavaVM*>(vm)->DetachCurrentThread(); }
bool worker_key(pthread_key_t* key) {
  static pthread_key_t made;
  static const bool ok = pthread_key_create(&made, detach_worker) == 0;
  *key = made;
  return ok;
}

// The calling thread's attachment for one request, the one place that decides how a libfuse
// worker reaches the VM. By default a thread attached here is detached again when the request
// ends. In worker mode a thread is attached on its first request, as a daemon so that it never
// holds up the VM's exit, and stays attached until it ends. A failed attach is tried again on the
// thread's next request. A thread that was attached already is used as it is.
class Attachment {
 public:
  Attachment() = default;
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() {
    if (detach_) vm_->DetachCurrentThread();
  }

  // Attaches on first use; null when the thread cannot be attached.
  JNIEnv* env() {
    if (!tried_) attach();
    return env_;
  }

 private:
  void attach() {
    tried_ = true;
    vm_ = halvexfs_ctx.jvm;
    void* env = nullptr;
    if (vm_ == nullptr) return;
    if (vm_->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) {
      env_ = static_cast<JNIEnv*>(env);
      return;
    }
    pthread_key_t key;
    if (halvexfs_ctx.attach_workers && worker_key(&key)) {
      JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>(kWorkerThreadName), nullptr};
      if (vm_->AttachCurrentThreadAsDaemon(&env, &args) != JNI_OK) return;
      // Without its key value the thread could not be detached when it ends: this request's alone.
      detach_ = pthread_setspecific(key, vm_) != 0;
    } else {
      if (vm_->AttachCurrentThread(&env, nullptr) != JNI_OK) return;
      detach_ = true;
    }
    env_ = static_cast<JNIEnv*>(env);
  }

  JavaVM* vm_ = nullptr;
  JNIEnv* env_ = nullptr;
  bool tried_ = false;
  bool detach_ = false;
};

// The host class and its methods' ids, kept after their first lookup in worker mode only.
std::atomic<jclass> kept_class{nullptr};
std::atomic<jmethodID> kept_methods[kHostMethods];

// The host's answer map, owned by the request that received it; a value that is not a
// java.util.Map answers every key as absent.
class Answer {
 public:
  Answer(JNIEnv* env, const JdkClasses* jdk, jobject map)
      : env_(env),
        jdk_(jdk),
        map_(env, map),
        is_map_(jdk != nullptr && is_instance(env, map, jdk->map)),
        status_(get_int(Key::kStatus)) {}

  // False when the request failed before the host could answer (no class or method, the host
  // threw, or answered null).
  explicit operator bool() const { return static_cast<bool>(map_); }
  jint status() const { return status_; }
  bool ok() const { return status_ == FS_STATUS_OK; }
  // The host's error code through get_ret_code; a 404 that carries none means the path is not
  // there (a null code is none), while one that carries a code keeps its mapping.
  int mapped_error() const {
    if (status_ == FS_STATUS_NOT_FOUND && !get_object(Key::kError)) return -ENOENT;
    return get_ret_code(get_int(Key::kError));
  }

  jint get_int(Key key) const {
    return is_map_ ? map_int(env_, jdk_, map_.get(), key) : kAbsentInt;
  }
  jlong get_long(Key key) const {
    return is_map_ ? map_long(env_, jdk_, map_.get(), key) : kAbsentLong;
  }
  jboolean get_bool(Key key) const {
    return is_map_ ? map_bool(env_, jdk_, map_.get(), key) : kAbsentBool;
  }
  LocalRef<jobject> get_object(Key key) const {
    return is_map_ ? map_object(env_, jdk_, map_.get(), key) : LocalRef<jobject>(env_, nullptr);
  }

 private:
  JNIEnv* env_;
  const JdkClasses* jdk_;
  LocalRef<jobject> map_;
  bool is_map_;
  jint status_;
};

template <typename T>
struct Same {
  using type = T;
};

// One or more requests to the host on the calling thread. Every local reference a request makes
// has an owner in its scope (the references handed out here are owned), so nothing is left on a
// thread that stays attached.
class Frame {
 public:
  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // The thread's environment, attached on first use; null when the thread cannot be attached.
  JNIEnv* env() { return attachment_.env(); }
  // The JDK classes, or null when they cannot be resolved. Needs env().
  const JdkClasses* jdk() { return jdk_classes(env()); }

  // Java string of a name that came from the system. Needs env().
  LocalRef<jstring> name(const char* bytes) { return {env(), name_to_java(env(), bytes)}; }

  // Calls a host method; a failed lookup or call gives an empty Answer, its exception cleared.
  // Needs env().
  template <typename... Args>
  Answer call(const HostMethod<Args...>& method, typename Same<Args>::type... args) {
    const jmethodID id = find(method.slot, method.name, method.signature);
    jobject map = id != nullptr ? env()->CallStaticObjectMethod(host_class_, id, args...) : nullptr;
    if (clear_exception(env())) map = nullptr;
    return Answer(env(), jdk(), map);
  }

 private:
  // The id of a host method, with the class found first. The default mode looks both up for
  // every request; worker mode keeps them (a class held by a global reference stays loaded).
  jmethodID find(int slot, const char* method, const char* signature) {
    if (halvexfs_ctx.attach_workers) {
      if (kept_class.load(std::memory_order_acquire) == nullptr) keep_class();
      host_class_ = kept_class.load(std::memory_order_acquire);
      if (host_class_ == nullptr) return nullptr;
      jmethodID id = kept_methods[slot].load(std::memory_order_relaxed);
      if (id == nullptr) {
        id = env()->GetStaticMethodID(host_class_, method, signature);
        if (clear_exception(env())) return nullptr;
        kept_methods[slot].store(id, std::memory_order_relaxed);
      }
      return id;
    }
    if (!local_class_) {
      local_class_ = LocalRef<jclass>(env(), env()->FindClass(kHostClass));
      if (clear_exception(env())) return nullptr;
    }
    host_class_ = local_class_.get();
    if (host_class_ == nullptr) return nullptr;
    const jmethodID id = env()->GetStaticMethodID(host_class_, method, signature);
    return clear_exception(env()) ? nullptr : id;
  }

  void keep_class() {
    const LocalRef<jclass> local(env(), env()->FindClass(kHostClass));
    if (clear_exception(env()) || !local) return;
    jclass global = static_cast<jclass>(env()->NewGlobalRef(local.get()));
    jclass expected = nullptr;
    if (global != nullptr && !kept_class.compare_exchange_strong(expected, global)) {
      env()->DeleteGlobalRef(global);  // another thread kept it first
    }
  }

  Attachment attachment_;
  LocalRef<jclass> local_class_{nullptr, nullptr};  // the default mode's class, for this frame
  jclass host_class_ = nullptr;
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

// How a failed answer becomes the operation's result.
enum class Refusal {
  kMapped,        // Answer::mapped_error
  kNotFound,      // 404 is ENOENT whatever its error code, anything else mapped
  kAccessDenied,  // always EACCES, the error code unread
};

int refused(const Answer& answer, Refusal refusal) {
  if (refusal == Refusal::kAccessDenied) return -EACCES;
  if (refusal == Refusal::kNotFound && answer.status() == FS_STATUS_NOT_FOUND) return -ENOENT;
  return answer.mapped_error();
}

// The third argument of an FSCallback request, owned by the request; empty when it could not be
// made.
using Argument = std::optional<LocalRef<jobject>>;

Argument no_argument(Frame& frame) { return LocalRef<jobject>(frame.env(), nullptr); }

// A String argument from system text.
auto text_argument(const char* text) {
  return [text](Frame& frame) -> Argument {
    LocalRef<jstring> string = frame.name(text);
    if (!string) return std::nullopt;
    return LocalRef<jobject>(frame.env(), string.release());
  };
}

// A java.util.HashMap argument holding `values` under `keys`.
template <size_t N>
auto map_argument(const Key (&keys)[N], const jlong (&values)[N]) {
  return [&keys, &values](Frame& frame) -> Argument {
    const JdkClasses* jdk = frame.jdk();
    if (jdk == nullptr) return std::nullopt;
    JNIEnv* env = frame.env();
    LocalRef<jobject> map(env, env->NewObject(jdk->hash_map, jdk->hash_map_init));
    if (clear_exception(env) || !map) return std::nullopt;
    for (size_t i = 0; i < N; ++i) map_put_long(env, jdk, map.get(), keys[i], values[i]);
    return map;
  };
}

int status_only(const Answer&) { return 0; }

// Every FSCallback request goes through here: the path is checked and made a string, `make_arg`
// builds the third argument and the host is called. No answer is -EIO, 200 is what `on_ok` makes
// of it, anything else is refused as `refusal` says. A thread that cannot be attached is -EIO:
// the host is never told of a request that it did not see happen.
template <typename MakeArg, typename OnOk>
int fs_request(Frame& frame, jint op, const char* path, Refusal refusal, MakeArg make_arg,
               OnOk on_ok) {
  if (name_too_long(path)) return -ENAMETOOLONG;
  if (frame.env() == nullptr) return -EIO;
  const LocalRef<jstring> jpath = frame.name(path);
  if (!jpath) return -EIO;
  const Argument arg = make_arg(frame);
  if (!arg) return -EIO;
  const Answer answer = frame.call(kFSCallback, op, jpath.get(), arg->get());
  if (!answer) return -EIO;
  return answer.ok() ? on_ok(answer) : refused(answer, refusal);
}

// A request in a frame of its own.
template <typename MakeArg, typename OnOk>
int fs_request(jint op, const char* path, Refusal refusal, MakeArg make_arg, OnOk on_ok) {
  Frame frame;
  return fs_request(frame, op, path, refusal, make_arg, on_ok);
}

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
int with_attributes(Frame& frame, const char* path, Read read) {
  return fs_request(frame, FS_OP_GETATTR, path, Refusal::kNotFound, no_argument,
                    [&read](const Answer& answer) {
                      read(answer);
                      return 0;
                    });
}

int halvex_getattr(const char* path, struct stat* st) {
  if (path[0] == '\0') return -ENOENT;
  std::memset(st, 0, sizeof *st);
  Frame frame;
  return with_attributes(frame, path, [st](const Answer& answer) {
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
}

int halvex_statfs(const char* path, struct statvfs* sv) {
  return fs_request(FS_OP_STATFS, path, Refusal::kMapped, no_argument, [sv](const Answer& answer) {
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
  Frame frame;
  jlong present[2] = {0, 0};
  if (tv[0].tv_nsec == UTIME_OMIT || tv[1].tv_nsec == UTIME_OMIT) {
    const int rc = with_attributes(frame, path, [&present](const Answer& answer) {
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
  return fs_request(frame, FS_OP_UTIMENS, path, Refusal::kMapped,
                    map_argument({Key::kLastAccessed, Key::kLastModified}, times), status_only);
}

int halvex_truncate(const char* path, off_t size) {
  return fs_request(FS_OP_TRUNCATE, path, Refusal::kMapped,
                    map_argument({Key::kSize}, {static_cast<jlong>(size)}), status_only);
}

// Modes and owners are not carried by the host: both succeed without effect.
int halvex_chmod(const char*, mode_t) { return 0; }
int halvex_chown(const char*, uid_t, gid_t) { return 0; }

// Deliberate: a refused mkdir or symlink is EACCES whatever the host's error code says.
int halvex_mkdir(const char* path, mode_t) {
  return fs_request(FS_OP_MKDIR, path, Refusal::kAccessDenied, no_argument, status_only);
}
int halvex_symlink(const char* target, const char* link) {
  return fs_request(FS_OP_SYMLINK, link, Refusal::kAccessDenied, text_argument(target),
                    status_only);
}

// unlink and rmdir are one request: the host knows which kind of entry the path names.
int halvex_unlink(const char* path) {
  return fs_request(FS_OP_DELETE, path, Refusal::kMapped, no_argument, status_only);
}
int halvex_rmdir(const char* path) {
  return fs_request(FS_OP_DELETE, path, Refusal::kMapped, no_argument, status_only);
}
int halvex_rename(const char* from, const char* to) {
  if (name_too_long(to)) return -ENAMETOOLONG;
  return fs_request(FS_OP_RENAME, from, Refusal::kMapped, text_argument(to), status_only);
}

int halvex_opendir(const char*, struct fuse_file_info*) { return 0; }
int halvex_releasedir(const char*, struct fuse_file_info*) { return 0; }

int offer_name(fuse_fill_dir_t filler, void* buf, const char* name);  // differs by libfuse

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

int halvex_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                   struct fuse_file_info*) {
  Frame frame;
  return fs_request(
      frame, FS_OP_READDIR, path, Refusal::kMapped, no_argument, [&](const Answer& answer) {
        return list_children(frame.env(), answer.get_object(Key::kChildren).get(), buf, filler);
      });
}

// Fills at most size - 1 bytes of the link text and always terminates it.
int halvex_readlink(const char* path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  if (name_too_long(path)) return -ENAMETOOLONG;
  Frame frame;
  if (frame.env() == nullptr) return -EIO;
  const LocalRef<jstring> jpath = frame.name(path);
  if (!jpath) return -EIO;
  const Answer answer = frame.call(kReadLink, jpath.get(), static_cast<jint>(size));
  if (!answer) return -EIO;
  if (!answer.ok()) return answer.status() == FS_STATUS_NOT_FOUND ? -ENOENT : -EIO;
  size_t count = static_cast<uint32_t>(answer.get_int(Key::kBytesRead));
  if (count >= size) count = size - 1;
  const LocalRef<jobject> link = answer.get_object(Key::kLinkPath);
  const JdkClasses* jdk = frame.jdk();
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
int keep_handle(Frame& frame, const Answer& answer, struct fuse_file_info* fi) {
  const LocalRef<jobject> handle = answer.get_object(Key::kHandle);
  const JdkClasses* jdk = frame.jdk();
  if (jdk == nullptr || (handle && !is_instance(frame.env(), handle.get(), jdk->string))) {
    return -EIO;
  }
  jobject global = handle ? frame.env()->NewGlobalRef(handle.get()) : nullptr;
  if (handle && global == nullptr) return -EIO;
  fi->fh = handle_to_fh(global);
  return 0;
}

// open and create: the host's answer opens the file, its handle lives in fh until release.
int open_file(jint op, const char* path, const char* access, struct fuse_file_info* fi) {
  Frame frame;
  auto keep = [&](const Answer& answer) { return keep_handle(frame, answer, fi); };
  if (access == nullptr) return fs_request(frame, op, path, Refusal::kMapped, no_argument, keep);
  return fs_request(frame, op, path, Refusal::kMapped, text_argument(access), keep);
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

// A new byte array of `size` bytes for a read or write; empty (exception cleared) on failure.
LocalRef<jbyteArray> byte_array(JNIEnv* env, size_t size) {
  LocalRef<jbyteArray> data(env, env->NewByteArray(static_cast<jsize>(size)));
  if (clear_exception(env)) data.reset();
  return data;
}

// Never copies or returns more than size bytes; a failed read is an error, not end of file.
int halvex_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  Frame frame;
  if (frame.env() == nullptr) return -EIO;
  const LocalRef<jbyteArray> data = byte_array(frame.env(), size + 1);
  if (!data) return -EIO;
  const Answer answer = frame.call(kReadFileData, static_cast<jstring>(fh_to_handle(fi->fh)),
                                   data.get(), static_cast<jint>(size), static_cast<jlong>(offset));
  if (!answer) return -EIO;
  if (!answer.ok()) return answer.mapped_error();
  const int count = checked_count(answer.get_int(Key::kBytesRead), size);
  if (count > 0) {
    frame.env()->GetByteArrayRegion(data.get(), 0, count, reinterpret_cast<jbyte*>(buf));
  }
  return count;
}

// Short writes are returned as the host reports them.
int halvex_write(const char*, const char* buf, size_t size, off_t offset,
                 struct fuse_file_info* fi) {
  Frame frame;
  // Deliberate: a thread that cannot be attached fails a write with EPERM, where every other
  // request gets EIO; hosts' callers may tell the two apart.
  if (frame.env() == nullptr) return -EPERM;
  const LocalRef<jbyteArray> data = byte_array(frame.env(), size);
  if (!data) return -EIO;
  frame.env()->SetByteArrayRegion(data.get(), 0, static_cast<jsize>(size),
                                  reinterpret_cast<const jbyte*>(buf));
  const Answer answer = frame.call(kWriteFileData, static_cast<jstring>(fh_to_handle(fi->fh)),
                                   data.get(), static_cast<jint>(size), static_cast<jlong>(offset));
  if (!answer) return -EIO;
  return answer.ok() ? checked_count(answer.get_int(Key::kBytesWritten), size)
                     : answer.mapped_error();
}

// Always 0. Once the host could be asked, the handle's global reference goes, whatever it said.
int halvex_release(const char* path, struct fuse_file_info* fi) {
  Frame frame;
  if (frame.env() == nullptr) return 0;
  const jobject handle = fh_to_handle(fi->fh);
  fs_request(
      frame, FS_OP_RELEASE, path, Refusal::kMapped,
      [handle](Frame& f) -> Argument {
        return LocalRef<jobject>(f.env(), f.env()->NewLocalRef(handle));
      },
      status_only);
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
// sync_read), writes of 4 KiB, or with big writes of up to 128 KiB as libfuse 2's big_writes and
// max_write give them, truncation as its own request rather than an O_TRUNC open the host would
// not see, no readdirplus, and cached data kept across attribute changes. The config needs
// nothing: the option vector sets attr_timeout and noforget.
void* slot_init(struct fuse_conn_info* conn, struct fuse_config*) {
  conn->want &= ~(FUSE_CAP_ASYNC_READ | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_READDIRPLUS |
                  FUSE_CAP_AUTO_INVAL_DATA);
  conn->max_write = halvexfs_ctx.big_writes ? 131072 : 4096;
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
// libfuse's own main, in the foreground. Without big_writes the kernel cuts every write into
// 4 KiB requests.
void run_fuse(const char* mountpoint) {
  std::vector<const char*> argv = {"Tessaline", "-f"};
  argv.insert(argv.end(), std::begin(kMountOptions), std::end(kMountOptions));
  argv.insert(argv.end(), {"-o", "sync_read"});
  if (halvexfs_ctx.big_writes)
    argv.insert(argv.end(), {"-o", "big_writes", "-o", "max_write=131072"});
  argv.push_back(mountpoint);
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
  size_worker_stacks();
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
