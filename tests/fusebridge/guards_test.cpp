// The JNI guards shared by both libraries.
#include "jni_guards.h"

#include "jvm.h"

using namespace halvex_test;

class Guards : public JvmTest {};

TEST_F(Guards, ResettingALocalRefToItselfKeepsTheReference) {
  halvex::LocalRef<jstring> text(env_, env_->NewStringUTF("kept"));
  ASSERT_TRUE(text);
  text.reset(text.get());
  // A deleted local reference reads as null; a kept one still names the string.
  EXPECT_FALSE(env_->IsSameObject(text.get(), nullptr));
}

TEST_F(Guards, ALocalRefDeletesWhatItHoldsWhenReset) {
  jstring first = env_->NewStringUTF("first");
  halvex::LocalRef<jstring> text(env_, first);
  text.reset(env_->NewStringUTF("second"));
  EXPECT_TRUE(env_->IsSameObject(first, nullptr));
}
