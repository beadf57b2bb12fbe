#include <sys/stat.h>

#include "fs.h"
#include "jvm.h"

using namespace halvex_test;

TEST(Smoke, GetattrReachesScriptedStore) {
  call_static_object("com/halvex/testing/ScriptedStore", "install", "()Lcom/halvex/testing/ScriptedStore;");
  halvexfs_ctx.jvm = vm();
  struct stat st;
  int rc = 1;
  EXPECT_TRUE(run_on_native_thread([&] { rc = halvex_oper.getattr("/a", &st); }));
  EXPECT_EQ(rc, -EIO);  // no answer scripted: the host returned null
}
