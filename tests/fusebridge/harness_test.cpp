// The harness itself: a JNI misuse must show up as a captured warning, or no test here could
// fail on one.
#include "jvm.h"

using namespace halvex_test;

TEST(Harness, CapturesJniCheckWarnings) {
  JNIEnv* e = env();
  take_jni_warnings();
  jclass system = e->FindClass("java/lang/System");
  jmethodID now = e->GetStaticMethodID(system, "nanoTime", "()J");
  e->CallStaticLongMethod(system, now);
  // A JNI call after an upcall without ExceptionCheck is what -Xcheck:jni reports.
  jclass again = e->FindClass("java/lang/System");
  e->DeleteLocalRef(again);
  e->DeleteLocalRef(system);
  const auto warnings = take_jni_warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("WARNING in native method"), std::string::npos) << warnings[0];
}
