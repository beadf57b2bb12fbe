// The owner of a global reference: the bridge's file handles and its kept class.
#include "jni_guards.h"
#include "jvm.h"

using namespace halvex_test;

namespace {

class GlobalRefs : public JvmTest {};

// Whether the object under a weak reference is gone after garbage collections.
bool collected(JNIEnv* env, jweak weak) {
  for (int i = 0; i < 20 && !env->IsSameObject(weak, nullptr); ++i) {
    call_static_void("java/lang/System", "gc", "()V");
  }
  return env->IsSameObject(weak, nullptr);
}

TEST_F(GlobalRefs, AGlobalRefDeletesItsReferenceWhenItGoes) {
  jstring local = env_->NewStringUTF("held");
  const jweak weak = env_->NewWeakGlobalRef(local);
  {
    const halvex::GlobalRef<jstring> global(env_, static_cast<jstring>(env_->NewGlobalRef(local)));
    env_->DeleteLocalRef(local);
    EXPECT_FALSE(collected(env_, weak));  // the global reference holds it
  }
  EXPECT_TRUE(collected(env_, weak));
  env_->DeleteWeakGlobalRef(weak);
}

TEST_F(GlobalRefs, AReleasedGlobalRefStaysValidUntilAnotherOwnerTakesIt) {
  jstring local = env_->NewStringUTF("handed on");
  jobject kept = nullptr;
  {
    halvex::GlobalRef<jobject> global(env_, env_->NewGlobalRef(local));
    kept = global.release();
  }
  EXPECT_EQ(env_->GetObjectRefType(kept), JNIGlobalRefType);
  const halvex::GlobalRef<jobject> taken_back(env_, kept);
  EXPECT_TRUE(env_->IsSameObject(taken_back.get(), local));
  env_->DeleteLocalRef(local);
}

}  // namespace
