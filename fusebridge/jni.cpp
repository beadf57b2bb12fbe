// JNI entry points of com.halvex.fuse.HalvexFUSE.
#include <jni.h>

#include <string>

#include "fs.h"
#include "names.h"

extern "C" {

JNIEXPORT jint JNICALL Java_com_halvex_fuse_HalvexFUSE_mount(JNIEnv* env, jobject, jstring path) {
  JavaVM* vm = nullptr;
  if (const jint rc = env->GetJavaVM(&vm)) return rc;
  std::string mountpoint;
  if (!halvex::name_from_java(env, path, mountpoint)) return EINVAL;
  halvexfs_ctx.jvm = vm;
  return halvex::start_mount_thread(mountpoint.c_str());
}

JNIEXPORT jint JNICALL Java_com_halvex_fuse_HalvexFUSE_unmount(JNIEnv*, jobject) {
  return halvexfs_unmount();
}

}  // extern "C"
