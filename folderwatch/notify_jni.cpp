// The host relay, the watcher's only way into Java, and the JNI entry points of
// com.halvex.folderwatcher.LinuxFolderWatcher.
//
// Every relay attaches through its own guard and keeps its environment to itself, so the monitor
// and any other native caller of ForceScan never share an environment. The host class and its
// method ids are resolved once and published together; the class is never released afterwards,
// so a relay running on another thread can never see it go.
#include <string>

#include "com_halvex_folderwatcher_LinuxFolderWatcher.h"
#include "jni_guards.h"
#include "names.h"
#include "notify.h"

using halvex::AttachGuard;
using halvex::clear_exception;
using halvex::LocalRef;

std::atomic<JavaVM*> v_jvm{nullptr};

namespace {

const char* const jclassName = "com/halvex/folderwatcher/FolderWatcher";
const char* const relayCB = "FWCallback";
const char* const relayCBSig = "(IJLjava/lang/String;Ljava/lang/String;)V";
const char* const scanCB = "ForceScan";
const char* const scanCBSig = "(J)V";
const char* const scanPathCB = "ForceScanPath";  // optional
const char* const scanPathCBSig = "(JLjava/lang/String;)V";

std::atomic<jclass> v_jclass{nullptr};
std::atomic<jmethodID> v_relayId{nullptr};
std::atomic<jmethodID> v_scanId{nullptr};
std::atomic<jmethodID> v_scanPathId{nullptr};

// The Java string of a reported path, owned by the caller; null for no path, or when it could
// not be made (its exception cleared).
LocalRef<jstring> java_path(JNIEnv* env, const char* bytes) {
  return {env, bytes != nullptr ? halvex::name_to_java(env, bytes) : nullptr};
}

}  // namespace

HALVEX_EXPORT bool EventInit() {
  AttachGuard attach(v_jvm.load());
  JNIEnv* env = attach.env();
  if (env == nullptr) return false;
  LocalRef<jclass> cls(env, env->FindClass(jclassName));
  if (!cls) {
    clear_exception(env);
    return false;
  }
  jmethodID relay = env->GetStaticMethodID(cls.get(), relayCB, relayCBSig);
  if (relay == nullptr) {
    clear_exception(env);
    return false;
  }
  jmethodID scan = env->GetStaticMethodID(cls.get(), scanCB, scanCBSig);
  if (scan == nullptr) {
    clear_exception(env);
    return false;
  }
  jmethodID scan_path = env->GetStaticMethodID(cls.get(), scanPathCB, scanPathCBSig);
  if (scan_path == nullptr) clear_exception(env);  // absent: ForceScan stands in for it
  if (v_jclass.load() != nullptr) return true;     // resolved by an earlier start: the same class
  auto global = static_cast<jclass>(env->NewGlobalRef(cls.get()));
  if (global == nullptr) return false;
  v_relayId.store(relay);
  v_scanId.store(scan);
  v_scanPathId.store(scan_path);
  v_jclass.store(global);
  return true;
}

namespace {

// Attaches, runs `call` with the environment and the host class, and clears what the host
// threw, so that a throwing host does not disturb the next relay. False when nothing could be
// called.
template <typename Call>
bool with_host(Call&& call) {
  const jclass cls = v_jclass.load();
  if (cls == nullptr) return false;
  AttachGuard attach(v_jvm.load());
  JNIEnv* env = attach.env();
  if (env == nullptr) return false;
  const bool called = call(env, cls);
  clear_exception(env);
  return called;
}

}  // namespace

HALVEX_EXPORT bool RelayOP(int operation, int64_t folderId, const char* path, const char* newPath) {
  if (path == nullptr) return false;
  return with_host([&](JNIEnv* env, jclass cls) {
    const LocalRef<jstring> jpath = java_path(env, path);
    const LocalRef<jstring> jnew = java_path(env, newPath);
    if (!jpath || (newPath != nullptr && !jnew)) return false;
    env->CallStaticVoidMethod(cls, v_relayId.load(), static_cast<jint>(operation),
                              static_cast<jlong>(folderId), jpath.get(), jnew.get());
    return true;
  });
}

HALVEX_EXPORT bool ForceScan(int64_t folderId) {
  return with_host([&](JNIEnv* env, jclass cls) {
    env->CallStaticVoidMethod(cls, v_scanId.load(), static_cast<jlong>(folderId));
    return true;
  });
}

bool HostScansPaths() { return v_scanPathId.load() != nullptr; }

bool ForceScanPath(int64_t folderId, const char* path) {
  const jmethodID method = v_scanPathId.load();
  if (method == nullptr || path == nullptr) return false;
  return with_host([&](JNIEnv* env, jclass cls) {
    const LocalRef<jstring> jpath = java_path(env, path);
    if (!jpath) return false;
    env->CallStaticVoidMethod(cls, method, static_cast<jlong>(folderId), jpath.get());
    return true;
  });
}

extern "C" {

// The argument is not used.
JNIEXPORT jboolean JNICALL Java_com_halvex_folderwatcher_LinuxFolderWatcher_init(JNIEnv* env,
                                                                                 jclass, jstring) {
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) != 0) return JNI_FALSE;
  v_jvm.store(vm);
  return monitorStart() != 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_halvex_folderwatcher_LinuxFolderWatcher_shutdown(JNIEnv*,
                                                                                     jclass) {
  return monitorStop() != 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_halvex_folderwatcher_LinuxFolderWatcher_addFolder(JNIEnv* env,
                                                                                      jclass,
                                                                                      jstring path,
                                                                                      jlong id) {
  std::string bytes;
  if (!halvex::name_from_java(env, path, bytes)) {
    add_folder_failure() = "the path could not be read from Java";
    return JNI_FALSE;
  }
  return addFolder(bytes.c_str(), id) != 0 ? JNI_TRUE : JNI_FALSE;
}

// Null while the calling thread's last addFolder answered true, or when it never called one.
JNIEXPORT jstring JNICALL
Java_com_halvex_folderwatcher_LinuxFolderWatcher_addFolderFailure(JNIEnv* env, jclass) {
  const std::string& why = add_folder_failure();
  return why.empty() ? nullptr : halvex::name_to_java(env, why.c_str());
}

JNIEXPORT jboolean JNICALL Java_com_halvex_folderwatcher_LinuxFolderWatcher_removeFolder(JNIEnv*,
                                                                                         jclass,
                                                                                         jlong id) {
  return removeFolder(id) != 0 ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
