// The call to the host: how one kernel request reaches the static methods of the host's
// FileSystemCallback (the thread's attachment, the class and its methods), the host's answer, and
// the rules by which an answer, or its absence, becomes the operation's result. Every operation
// that asks the host goes through ask(); those that call FSCallback through fs_request().
#pragma once

#include <jni.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>

#include "codes.h"
#include "jni_guards.h"
#include "names.h"
#include "settings.h"
#include "util.h"

namespace halvex {

// A new byte array of `length` bytes; empty (exception cleared) on failure.
std::optional<LocalRef<jbyteArray>> new_byte_array(JNIEnv* env, jsize length);

// The longest name a path component may have, as on local filesystems: a longer name could be
// created here and then not be copied anywhere else.
constexpr size_t kNameMax = 255;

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

// The errno of a host error code FS_ERR_*; every other code is an I/O error.
int get_ret_code(int host_error);

// The host's answer map, owned by the request that received it; a value that is not a
// java.util.Map answers every key as absent.
class Answer {
 public:
  Answer(JNIEnv* env, const JdkClasses* jdk, jobject map);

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

  jint get_int(Key key) const;
  jlong get_long(Key key) const;
  jboolean get_bool(Key key) const;
  LocalRef<jobject> get_object(Key key) const;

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

// One kernel request on its way to the host, on the calling thread, with the settings of the mount
// it serves. The thread is attached on first use (worker mode: as a daemon that stays attached);
// every local reference the request makes has an owner in its scope (those handed out here are
// owned), so nothing is left on a thread that stays attached.
class Request {
 public:
  Request() : settings_(current_settings()) {}

  // The thread's environment, attached on first use; null when the thread cannot be attached.
  JNIEnv* env();
  // The JDK classes, or null when they cannot be resolved. Needs env().
  const JdkClasses* jdk() { return jdk_classes(env()); }

  // Java string of a name that came from the system. Needs env().
  LocalRef<jstring> name(const char* bytes) { return {env(), name_to_java(env(), bytes)}; }

  // A byte array of `length` bytes for the host to read into; empty (exception cleared) when none
  // could be made. By default a new one. In worker mode the thread's own, kept between its requests
  // and made again only for another length: a thread that stays attached reads mostly in one size
  // (128 KiB readahead), and a new array of that size each time, allocated and zeroed in the heap,
  // is a good part of such a read. The host sees it only during its call, as the contract says,
  // holding what the thread's previous read left in it. Needs env().
  std::optional<LocalRef<jbyteArray>> read_array(jsize length);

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
  jmethodID find(int slot, const char* method, const char* signature);
  jmethodID find_kept(int slot, const char* method, const char* signature);

  const MountSettings settings_;
  std::optional<AttachGuard> attachment_;
  std::optional<LocalRef<jclass>> local_class_;  // the default mode's class, for this request
  jclass host_class_ = nullptr;
};

// How a failed answer becomes the operation's result.
enum class Refusal {
  kMapped,        // the host's error code through get_ret_code
  kNotFound,      // 404 is ENOENT, anything else mapped
  kAccessDenied,  // always EACCES, the error code unread
  kNotFoundOrIo,  // 404 is ENOENT, anything else EIO, the error code unread
};

// What an operation answers where the host refuses it or is not reached.
struct Rules {
  Refusal refusal = Refusal::kMapped;
  // A thread that cannot be attached: the host is never told of a request it did not see happen.
  int unattached = -EIO;
};

int refused(const Answer& answer, Refusal refusal);

// True when some component of `path` is longer than kNameMax bytes.
bool name_too_long(const char* path);

// The one path of every request to the host. The `names` are checked first: a request with a
// component over kNameMax bytes is ENAMETOOLONG and never attaches. Then the thread is attached
// (else rules.unattached), `prepare` makes the call's arguments (empty when one could not be
// made: EIO) and `call` asks the host with them. No answer is EIO, 200 is what `on_ok` makes of
// the answer and the arguments, anything else is refused as rules.refusal says.
template <typename Prepare, typename Call, typename OnOk>
int ask(Request& request, std::initializer_list<const char*> names, const Rules& rules,
        Prepare prepare, Call call, OnOk on_ok) {
  for (const char* name : names) {
    if (name_too_long(name)) return -ENAMETOOLONG;
  }
  if (request.env() == nullptr) return rules.unattached;
  const auto arguments = prepare(request);
  if (!arguments) return -EIO;
  const Answer answer = call(*arguments);
  if (!answer) return -EIO;
  return answer.ok() ? on_ok(answer, *arguments) : refused(answer, rules.refusal);
}

// A reference made for a call as its argument; empty when it is null, that is, could not be made.
template <typename T>
std::optional<LocalRef<T>> made(LocalRef<T> ref) {
  if (!ref) return std::nullopt;
  return ref;
}

// The third argument of an FSCallback request, owned by the request; empty when it could not be
// made.
using Argument = std::optional<LocalRef<jobject>>;

inline Argument no_argument(Request& request) { return LocalRef<jobject>(request.env(), nullptr); }

// A String argument from system text.
inline auto text_argument(const char* text) {
  return [text](Request& request) -> Argument {
    LocalRef<jstring> string = request.name(text);
    if (!string) return std::nullopt;
    return LocalRef<jobject>(request.env(), string.release());
  };
}

// A java.util.HashMap argument holding `values` under `keys`.
template <size_t N>
auto map_argument(const Key (&keys)[N], const jlong (&values)[N]) {
  return [&keys, &values](Request& request) -> Argument {
    const JdkClasses* jdk = request.jdk();
    if (jdk == nullptr) return std::nullopt;
    JNIEnv* env = request.env();
    LocalRef<jobject> map(env, env->NewObject(jdk->hash_map, jdk->hash_map_init));
    if (clear_exception(env) || !map) return std::nullopt;
    for (size_t i = 0; i < N; ++i) map_put_long(env, jdk, map.get(), keys[i], values[i]);
    return map;
  };
}

inline int status_only(const Answer&) { return 0; }

// The path and third argument of an FSCallback request.
struct FsArguments {
  LocalRef<jstring> path;
  LocalRef<jobject> argument;
};

// An FSCallback request for `path`, whose `names` are checked: the path, and the rename target.
template <typename MakeArg, typename OnOk>
int fs_request(Request& request, jint op, const char* path,
               std::initializer_list<const char*> names, const Rules& rules, MakeArg make_arg,
               OnOk on_ok) {
  return ask(
      request, names, rules,
      [&](Request& r) -> std::optional<FsArguments> {
        std::optional<LocalRef<jstring>> jpath = made(r.name(path));
        if (!jpath) return std::nullopt;
        Argument arg = make_arg(r);
        if (!arg) return std::nullopt;
        return FsArguments{std::move(*jpath), std::move(*arg)};
      },
      [&](const FsArguments& a) {
        return request.call(kFSCallback, op, a.path.get(), a.argument.get());
      },
      [&](const Answer& answer, const FsArguments&) { return on_ok(answer); });
}

// An FSCallback request whose path is its one name.
template <typename MakeArg, typename OnOk>
int fs_request(Request& request, jint op, const char* path, const Rules& rules, MakeArg make_arg,
               OnOk on_ok) {
  return fs_request(request, op, path, {path}, rules, make_arg, on_ok);
}

// The same in a request of its own.
template <typename MakeArg, typename OnOk>
int fs_request(jint op, const char* path, const Rules& rules, MakeArg make_arg, OnOk on_ok) {
  Request request;
  return fs_request(request, op, path, rules, make_arg, on_ok);
}

}  // namespace halvex
