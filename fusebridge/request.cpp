#include "request.h"

#include <atomic>

namespace halvex {
namespace {

constexpr const char* kHostClass = "com/halvex/filesystem/FileSystemCallback";

// The name a worker thread that stays attached has in the VM.
constexpr const char* kWorkerThreadName = "fusebridge worker";

// The host class and its methods' ids, kept after their first lookup in worker mode only, for as
// long as the library is loaded (a class held by a global reference stays loaded).
std::atomic<jclass> kept_class{nullptr};
std::atomic<jmethodID> kept_methods[kHostMethods];

void keep_class(JNIEnv* env) {
  const LocalRef<jclass> local(env, env->FindClass(kHostClass));
  if (clear_exception(env) || !local) return;
  GlobalRef<jclass> global(env, static_cast<jclass>(env->NewGlobalRef(local.get())));
  jclass expected = nullptr;
  if (global && kept_class.compare_exchange_strong(expected, global.get())) {
    static_cast<void>(global.release());  // kept; else another thread kept it first and this goes
  }
}

// A worker thread's read array, as a global reference, deleted when the thread ends: the thread's
// C++ objects go before the thread-exit hook detaches it, so the thread is still attached then.
// A thread that something else detached first keeps its array until the VM ends.
struct ThreadArray {
  JavaVM* vm = nullptr;
  jbyteArray array = nullptr;
  jsize length = 0;

  void drop() {
    void* env = nullptr;
    if (array != nullptr && vm->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) {
      static_cast<JNIEnv*>(env)->DeleteGlobalRef(array);
    }
    array = nullptr;
  }
  ~ThreadArray() { drop(); }
};

thread_local ThreadArray thread_array;

}  // namespace

std::optional<LocalRef<jbyteArray>> new_byte_array(JNIEnv* env, jsize length) {
  LocalRef<jbyteArray> data(env, env->NewByteArray(length));
  if (clear_exception(env) || !data) return std::nullopt;
  return data;
}

std::optional<LocalRef<jbyteArray>> Request::read_array(jsize length) {
  JNIEnv* const e = env();
  if (!settings_.attach_workers) return new_byte_array(e, length);
  ThreadArray& kept = thread_array;
  if (kept.array == nullptr || kept.length != length || kept.vm != settings_.jvm) {
    kept.drop();
    std::optional<LocalRef<jbyteArray>> fresh = new_byte_array(e, length);
    if (!fresh) return std::nullopt;
    kept.array = static_cast<jbyteArray>(e->NewGlobalRef(fresh->get()));
    kept.vm = settings_.jvm;
    kept.length = length;
    if (kept.array == nullptr) return fresh;
  }
  LocalRef<jbyteArray> local(e, static_cast<jbyteArray>(e->NewLocalRef(kept.array)));
  if (!local) return std::nullopt;
  return local;
}

int get_ret_code(int host_error) {
  switch (host_error) {
    case FS_ERR_TIMEDOUT:
      return -ETIMEDOUT;
    case FS_ERR_INTR:
      return -EINTR;
    case FS_ERR_ISDIR:
      return -EISDIR;
    case FS_ERR_NXIO:
      return -ENXIO;
    case FS_ERR_NOSPC:
      return -ENOSPC;
    case FS_ERR_ACCES:
      return -EACCES;
    case FS_ERR_EXIST:
      return -EEXIST;
    default:  // FS_ERR_IO and every code the contract does not name
      return -EIO;
  }
}

Answer::Answer(JNIEnv* env, const JdkClasses* jdk, jobject map)
    : env_(env),
      jdk_(jdk),
      map_(env, map),
      is_map_(jdk != nullptr && is_instance(env, map, jdk->map)),
      status_(get_int(Key::kStatus)) {}

jint Answer::get_int(Key key) const {
  return is_map_ ? map_int(env_, jdk_, map_.get(), key) : kAbsentInt;
}
jlong Answer::get_long(Key key) const {
  return is_map_ ? map_long(env_, jdk_, map_.get(), key) : kAbsentLong;
}
jboolean Answer::get_bool(Key key) const {
  return is_map_ ? map_bool(env_, jdk_, map_.get(), key) : kAbsentBool;
}
LocalRef<jobject> Answer::get_object(Key key) const {
  return is_map_ ? map_object(env_, jdk_, map_.get(), key) : LocalRef<jobject>(env_, nullptr);
}

// By default a thread attached here is detached again when the request ends. In worker mode a
// thread is attached on its first request and stays attached until it ends. A failed attach is
// tried again on the thread's next request. A thread that was attached already is used as it is.
JNIEnv* Request::env() {
  if (!attachment_) {
    attachment_.emplace(settings_.jvm, settings_.attach_workers ? kWorkerThreadName : nullptr);
  }
  return attachment_->env();
}

// The id of a host method, with the class found first. The default mode looks both up for every
// request; worker mode keeps them.
jmethodID Request::find(int slot, const char* method, const char* signature) {
  if (settings_.attach_workers) return find_kept(slot, method, signature);
  if (!local_class_ || !*local_class_) {
    local_class_.emplace(env(), env()->FindClass(kHostClass));
    if (clear_exception(env())) return nullptr;
  }
  host_class_ = local_class_->get();
  if (host_class_ == nullptr) return nullptr;
  const jmethodID id = env()->GetStaticMethodID(host_class_, method, signature);
  return clear_exception(env()) ? nullptr : id;
}

jmethodID Request::find_kept(int slot, const char* method, const char* signature) {
  if (kept_class.load(std::memory_order_acquire) == nullptr) keep_class(env());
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

int refused(const Answer& answer, Refusal refusal) {
  switch (refusal) {
    case Refusal::kAccessDenied:
      return -EACCES;
    case Refusal::kNotFound:
      return answer.status() == FS_STATUS_NOT_FOUND ? -ENOENT : answer.mapped_error();
    case Refusal::kNotFoundOrIo:
      return answer.status() == FS_STATUS_NOT_FOUND ? -ENOENT : -EIO;
    case Refusal::kMapped:
      break;
  }
  return answer.mapped_error();
}

bool name_too_long(const char* path) {
  size_t length = 0;
  for (const char* p = path; *p != '\0'; ++p) {
    length = *p == '/' ? 0 : length + 1;
    if (length > kNameMax) return true;
  }
  return false;
}

}  // namespace halvex
