// JNI entry points of com.halvex.fuse.HalvexFUSE.
#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "com_halvex_fuse_HalvexFUSE.h"
#include "fs.h"
#include "jni_guards.h"
#include "mount_states.h"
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
constexpr Setting kReadOnly{"halvex.fuse.readOnly", "false", "true"};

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

constexpr const char* kFsNameProperty = "halvex.fuse.fsname";

// The mount's name goes into libfuse's options as fsname=NAME, where a comma would begin another
// option, a backslash escapes what follows and a control character breaks the mount table's
// lines; an empty name names nothing.
bool valid_fs_name(const std::string& name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == ',' || c == '\\' || byte < 0x20 || byte == 0x7f;
  });
}

// Reads the mount's name; false, with one line on stderr naming the property, when it cannot
// be read or is not a valid name.
bool read_fs_name(JNIEnv* env, std::string& name) {
  if (system_property(env, kFsNameProperty, halvex::kDefaultFsName, name) && valid_fs_name(name)) {
    return true;
  }
  std::fprintf(stderr,
               "fusebridge: %s must be a name without commas, backslashes or control characters, "
               "not \"%s\"; nothing mounted\n",
               kFsNameProperty, name.c_str());
  return false;
}

}  // namespace

extern "C" {

// 0 once the mount thread runs; every failure is negative: GetJavaVM's JNI error code, or -errno
// (-EINVAL for a setting or a mount point that cannot be read, -ENOMEM, pthread_create's error).
JNIEXPORT jint JNICALL Java_com_halvex_fuse_HalvexFUSE_mount(JNIEnv* env, jclass, jstring path) {
  halvex::MountSettings settings{nullptr, false, false, false, nullptr};
  if (const jint rc = env->GetJavaVM(&settings.jvm)) return rc;
  std::string fs_name;
  if (!read_setting(env, kAttach, settings.attach_workers) ||
      !read_setting(env, kBigWrites, settings.big_writes) ||
      !read_setting(env, kReadOnly, settings.read_only) || !read_fs_name(env, fs_name)) {
    return -EINVAL;
  }
  std::string mountpoint;
  if (!halvex::name_from_java(env, path, mountpoint)) return -EINVAL;
  halvex::record_settings(settings);
  return halvex::start_mount_thread(mountpoint.c_str(), fs_name.c_str(), settings);
}

// The state of the newest mount thread started at exactly this mount point (mount_states.h);
// MOUNT_UNKNOWN for one that cannot be read.
JNIEXPORT jint JNICALL Java_com_halvex_fuse_HalvexFUSE_mountState(JNIEnv* env, jclass,
                                                                  jstring path) {
  std::string mountpoint;
  if (!halvex::name_from_java(env, path, mountpoint)) return halvex::kStateUnknown;
  return halvex::state_of(mountpoint.c_str());
}

JNIEXPORT jint JNICALL Java_com_halvex_fuse_HalvexFUSE_unmount(JNIEnv*, jclass) {
  return halvexfs_unmount();
}

}  // extern "C"
