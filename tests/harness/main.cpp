// Test main: the VM starts before the first test, and any JNI check warning printed during the
// whole run (late ones from background threads included) fails the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "jvm.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A child must start from a fresh exec: a forked copy of a running JVM is not usable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int rc = RUN_ALL_TESTS();
  const auto late = halvex_test::take_jni_warnings();
  for (const auto& line : late) fprintf(stderr, "JNI check warning: %s\n", line.c_str());
  // Leave without running static destructors: the VM's own threads are still running and
  // would see the process torn down under them.
  std::fflush(nullptr);
  std::_Exit(rc != 0 || !late.empty() ? 1 : 0);
}
