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

TEST(Harness, CapturesCallsInsideACriticalRegion) {
  JNIEnv* e = env();
  take_jni_warnings();
  jbyteArray bytes = e->NewByteArray(4);
  void* held = e->GetPrimitiveArrayCritical(bytes, nullptr);
  e->DeleteLocalRef(e->FindClass("java/lang/String"));  // not allowed while the array is held
  e->ReleasePrimitiveArrayCritical(bytes, held, JNI_ABORT);
  e->DeleteLocalRef(bytes);
  const auto warnings = take_jni_warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("Critical"), std::string::npos) << warnings[0];
}
