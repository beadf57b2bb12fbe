// The six map accessors: values, absent keys, and no local reference left behind.
#include "jni_guards.h"
#include "scripted.h"

using namespace halvex_test;

namespace {

class Accessors : public JvmTest {};

TEST_F(Accessors, ReadValuesAndAbsentKeys) {
  const LocalRef<jobject> owned(env_, make_map({{"zero", I(0)},
                                                {"minus", I(-1)},
                                                {"big", L(1LL << 40)},
                                                {"no", B(false)},
                                                {"yes", B(true)},
                                                {"null", nullptr},
                                                {"clé", I(9)}}));
  jobject map = owned.get();
  EXPECT_EQ(map_get_int_value(env_, map, "zero"), 0);
  EXPECT_EQ(map_get_int_value(env_, map, "minus"), -1);
  EXPECT_EQ(map_get_int_value(env_, map, "missing"), -1);
  EXPECT_EQ(map_get_int_value(env_, map, "null"), -1);
  EXPECT_EQ(map_get_int_value(env_, map, "clé"), 9);  // keys are modified UTF-8
  EXPECT_EQ(map_get_long_value(env_, map, "big"), 1LL << 40);
  EXPECT_EQ(map_get_long_value(env_, map, "missing"), -1);
  EXPECT_EQ(map_get_long_value(env_, map, "null"), -1);
  EXPECT_EQ(map_get_bool_value(env_, map, "no"), 0);
  EXPECT_EQ(map_get_bool_value(env_, map, "yes"), 1);
  EXPECT_EQ(map_get_bool_value(env_, map, "missing"), 255);
  EXPECT_EQ(map_get_bool_value(env_, map, "null"), 255);
  EXPECT_EQ(map_get_object_value(env_, map, "missing"), nullptr);
  EXPECT_EQ(map_get_object_value(env_, map, "null"), nullptr);
  const LocalRef<jobject> value(env_, map_get_object_value(env_, map, "zero"));
  ASSERT_NE(value.get(), nullptr);
}

TEST_F(Accessors, SetReplacesAndKeepsTheCallersValue) {
  const LocalRef<jobject> owned(env_, make_map({}));
  jobject map = owned.get();
  map_set_long_value(env_, map, "size", 5);
  map_set_long_value(env_, map, "size", -(1LL << 40));
  EXPECT_EQ(map_get_long_value(env_, map, "size"), -(1LL << 40));
  const LocalRef<jstring> text(env_, java_string("kept"));
  map_set_object_value(env_, map, "text", text.get());
  const LocalRef<jobject> back(env_, map_get_object_value(env_, map, "text"));
  EXPECT_TRUE(env_->IsSameObject(back.get(), text.get()));  // the caller's reference is still valid
  map_set_object_value(env_, map, "text", nullptr);
  EXPECT_EQ(map_get_object_value(env_, map, "text"), nullptr);
}

// The values are fresh objects that only the map holds; a value still alive after the map lets
// go of it and a GC is kept by a local reference that an accessor left behind.
TEST_F(Accessors, LeaveNoLocalReferenceBehind) {
  constexpr const char* kProbe = "com/halvex/testing/Reachability";
  on_native_thread([&] {
    halvex::AttachGuard attach(vm());
    JNIEnv* e = attach.env();
    const LocalRef<jobject> owned(e, call_static_object(kProbe, "freshMap", "()Ljava/util/Map;"));
    jobject map = owned.get();
    for (int i = 0; i < 3; ++i) {
      map_get_int_value(e, map, "int");
      map_get_long_value(e, map, "long");
      map_get_bool_value(e, map, "bool");
      map_get_int_value(e, map, "text");
      map_set_long_value(e, map, "size", i);  // each replaced Long must be collectable too
      call_static_void(kProbe, "watchValues", "(Ljava/util/Map;)V", map);
    }
    EXPECT_EQ(call_static_int(kProbe, "survivorsAfterClear", "(Ljava/util/Map;)I", map), 0);
  });
}

// Nothing the host can put into a map makes an accessor fail the VM; a null map reads as empty.
TEST_F(Accessors, NullMapReadsAsEmpty) {
  EXPECT_EQ(map_get_int_value(env_, nullptr, "status"), -1);
  EXPECT_EQ(map_get_long_value(env_, nullptr, "size"), -1);
  EXPECT_EQ(map_get_bool_value(env_, nullptr, "writable"), 255);
  EXPECT_EQ(map_get_object_value(env_, nullptr, "handle"), nullptr);
  map_set_long_value(env_, nullptr, "size", 1);
}

}  // namespace
