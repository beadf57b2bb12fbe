// JNI entry points of com.halvex.fuse.HalvexFUSE.
#include <jni.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "com_halvex_fuse_HalvexFUSE.h"
#include "fs.h"
#include "jni_guards.h"
#include "names.h"
#include "settings.h"

namespace {

// A setting the host chooses through a Java system property, read when it mounts.
struct Setting {
  const char* property;
  const char* off;  // the default, also when the property is not set
  const char* on;
};

constexpr Setting kAttach{"halvex.fuse.attach", "request", "worker"};
constexpr Setting kBigWrites{"halvex.fuse.bigWrites", "false", "true"};

// The value of a system property through System.getProperty; false (exception cleared) when it
// cannot be read. An unset property reads as `fallback`.
bool system_property(JNIEnv* env, const char* name, const char* fallback, std::string& value) {
  using halvex::LocalRef;
  const LocalRef<jclass> system(env, env->FindClass("java/lang/System"));
  if (halvex::clear_exception(env) || !system) return false;
  const jmethodID get =
      env->GetStaticMethodID(system.get(), "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
  if (halvex::clear_exception(env) || get == nullptr) return false;
  const LocalRef<jstring> key(env, env->NewStringUTF(name));
  if (halvex::clear_exception(env) || !key) return false;
  const LocalRef<jstring> text(
      env, static_cast<jstring>(env->CallStaticObjectMethod(system.get(), get, key.get())));
  if (halvex::clear_exception(env)) return false;
  if (!text) {
    value = fallback;
    return true;
  }
  return halvex::name_from_java(env, text.get(), value);
}

// Reads a setting into `on`; false, with one line on stderr naming the property, when its value
// is neither of the two.
bool read_setting(JNIEnv* env, const Setting& setting, bool& on) {
  std::string value;
  if (system_property(env, setting.property, setting.off, value)) {
    on = value == setting.on;
    if (on || value == setting.off) return true;
  }
  std::fprintf(stderr, "fusebridge: %s must be \"%s\" or \"%s\", not \"%s\"; nothing mounted\n",
               setting.property, setting.off, setting.on, value.c_str());
  return false;
}

}  // namespace

extern "C" {

// 0 once the mount thread runs; every failure is negative: GetJavaVM's JNI error code, or -errno
// (-EINVAL for a setting or a mount point that cannot be read, -ENOMEM, pthread_create's error).
JNIEXPORT jint JNICALL Java_com_halvex_fuse_HalvexFUSE_mount(JNIEnv* env, jclass, jstring path) {
  halvex::MountSettings settings{nullptr, false, false, nullptr};
  if (const jint rc = env->GetJavaVM(&settings.jvm)) return rc;
  if (!read_setting(env, kAttach, settings.attach_workers) ||
      !read_setting(env, kBigWrites, settings.big_writes)) {
    return -EINVAL;
  }
  std::string mountpoint;
  if (!halvex::name_from_java(env, path, mountpoint)) return -EINVAL;
  halvex::record_settings(settings);
  return halvex::start_mount_thread(mountpoint.c_str(), settings);
}

JNIEXPORT jint JNICALL Java_com_halvex_fuse_HalvexFUSE_unmount(JNIEnv*, jclass) {
  return halvexfs_unmount();
}

}  // extern "C"
