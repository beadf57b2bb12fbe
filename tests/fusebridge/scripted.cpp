/*
 * Talks to a Java store over JNI, mostly through static methods of its class, so that no store
 * object has to be kept on this side. A test first installs a store, then scripts answers, bytes
 * or exceptions, runs bridge code, and last reads back calls, threads and written bytes. The
 * halvexfs_ctx fields and the system properties are state shared by the whole process, and are set
 * together so that direct calls and mounts use the same mode. Further helpers run a body on a
 * native thread and judge its attachment to the VM, or wait for a condition.
 */
#include "scripted.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "jni_guards.h"

namespace halvex_test {
namespace {

constexpr const char* kStore = "com/halvex/testing/ScriptedStore";

}  // namespace

jobject make_map(std::initializer_list<Entry> entries) {
  JNIEnv* e = env();
  const LocalRef<jclass> cls(e, e->FindClass("java/util/HashMap"));
  jobject map = e->NewObject(cls.get(), e->GetMethodID(cls.get(), "<init>", "()V"));
  jmethodID put =
      e->GetMethodID(cls.get(), "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  for (const Entry& entry : entries) {
    // Taking the reference over here frees it at the end of the round, so a large map does not
    // fill the local reference table.
    const LocalRef<jobject> value(e, entry.value);
    const LocalRef<jstring> key(e, e->NewStringUTF(entry.key));
    // put returns the value it replaced, which for a repeated key is one more local reference to
    // free.
    const LocalRef<jobject> previous(e, e->CallObjectMethod(map, put, key.get(), value.get()));
    EXPECT_FALSE(e->ExceptionCheck());
  }
  return map;
}

jobject numbered_list(jint count) {
  return call_static_object(kStore, "numbered", "(I)Ljava/util/List;", count);
}

void install_scripted_store() {
  // The returned reference can be dropped at once, because later calls go through static methods.
  const LocalRef<jobject> store(
      env(), call_static_object(kStore, "install", "()Lcom/halvex/testing/ScriptedStore;"));
  point_bridge_at_vm();
}

jobject install_memory_store() {
  JNIEnv* e = env();
  const LocalRef<jclass> cls(e, e->FindClass("com/halvex/filesystem/MemoryStore"));
  const LocalRef<jobject> store(
      e, e->NewObject(cls.get(), e->GetMethodID(cls.get(), "<init>", "()V")));
  call_static_void("com/halvex/filesystem/FileSystemCallback", "setStore",
                   "(Lcom/halvex/filesystem/HostStore;)V", store.get());
  // The local reference dies with this function, so the caller needs a global one to keep using
  // the store.
  jobject global = e->NewGlobalRef(store.get());
  point_bridge_at_vm();
  return global;
}

// Takes ownership of the map: the caller's local reference is gone on return, so a map can't be
// passed twice.
void answer_map(const char* method, jint op, jobject map) {
  const LocalRef<jobject> answer(env(), map);
  const LocalRef<jstring> name(env(), java_string(method));
  call_static_void(kStore, "answer", "(Ljava/lang/String;ILjava/util/Map;)V", name.get(), op,
                   answer.get());
}

void answer(jint op, std::initializer_list<Entry> entries) {
  answer_map("FSCallback", op, make_map(entries));
}

void answer(const char* method, std::initializer_list<Entry> entries) {
  // These methods have no op code, and -1 fills its place.
  answer_map(method, -1, make_map(entries));
}

void raise(const char* method, jint op) {
  const LocalRef<jstring> name(env(), java_string(method));
  call_static_void(kStore, "raise", "(Ljava/lang/String;I)V", name.get(), op);
}

void read_bytes(const std::string& bytes) {
  JNIEnv* e = env();
  const LocalRef<jbyteArray> array(e, e->NewByteArray(static_cast<jsize>(bytes.size())));
  e->SetByteArrayRegion(array.get(), 0, static_cast<jsize>(bytes.size()),
                        reinterpret_cast<const jbyte*>(bytes.data()));
  call_static_void(kStore, "readBytes", "([B)V", array.get());
}

std::string last_write() {
  JNIEnv* e = env();
  const LocalRef<jbyteArray> array(
      e, static_cast<jbyteArray>(call_static_object(kStore, "lastWrite", "()[B")));
  // The length comes from the array, so zero bytes within the data are kept, and the buffer has
  // its full size before the copy below writes into it.
  std::string bytes(static_cast<size_t>(e->GetArrayLength(array.get())), '\0');
  e->GetByteArrayRegion(array.get(), 0, static_cast<jsize>(bytes.size()),
                        reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

void recording(bool on) {
  call_static_void(kStore, "recording", "(Z)V", on ? JNI_TRUE : JNI_FALSE);
}

namespace {

// The texts of a String[] that the store returns from `method`.
std::vector<std::string> store_strings(const char* method) {
  JNIEnv* e = env();
  const LocalRef<jobjectArray> array(
      e, static_cast<jobjectArray>(call_static_object(kStore, method, "()[Ljava/lang/String;")));
  std::vector<std::string> result;
  for (jsize i = 0; i < e->GetArrayLength(array.get()); ++i) {
    // Freed in each round, so a long recording needs only one element reference at a time.
    const LocalRef<jstring> text(e, static_cast<jstring>(e->GetObjectArrayElement(array.get(), i)));
    result.push_back(utf_chars(text.get()));
  }
  return result;
}

}  // namespace

std::vector<std::string> take_calls() {
  // The texts are copied before the clear. A request still running between the two steps could be
  // recorded and then lost, so let requests finish first.
  std::vector<std::string> result = store_strings("calls");
  call_static_void(kStore, "clearCalls", "()V");
  return result;
}

// Leaves the recording as it is; call take_calls beforehand to start from an empty one.
std::vector<std::string> calling_threads() { return store_strings("threads"); }

void gather(jint callers) { call_static_void(kStore, "gather", "(I)V", callers); }

bool gathered() {
  JNIEnv* e = env();
  const LocalRef<jclass> cls(e, e->FindClass(kStore));
  const bool all =
      e->CallStaticBooleanMethod(cls.get(), e->GetStaticMethodID(cls.get(), "gathered", "()Z"));
  EXPECT_FALSE(e->ExceptionCheck());
  return all;
}

jint vm_threads() {
  JNIEnv* e = env();
  const LocalRef<jobject> bean(
      e, call_static_object("java/lang/management/ManagementFactory", "getThreadMXBean",
                            "()Ljava/lang/management/ThreadMXBean;"));
  // The method is looked up on the interface, since the bean's own class is an internal matter of
  // the VM.
  const LocalRef<jclass> cls(e, e->FindClass("java/lang/management/ThreadMXBean"));
  const jint count =
      e->CallIntMethod(bean.get(), e->GetMethodID(cls.get(), "getThreadCount", "()I"));
  EXPECT_FALSE(e->ExceptionCheck());
  return count;
}

int live_handles() { return call_static_int(kStore, "liveHandles", "()I"); }

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// With from 1000 and to 2000, "Long:1500,Long:9" becomes "Long:now,Long:9". Both bounds count as
// inside. The search goes on from the number just handled, so it always moves forward. A "Long:"
// without digits after it makes std::stoll throw.
std::string with_now(std::string call, long long from, long long to) {
  for (size_t at = 0; (at = call.find("Long:", at)) != std::string::npos;) {
    at += 5;
    // A number at the very end of the text gives npos here; substr and replace both cut the
    // overlong count to what is left.
    const size_t end = call.find_first_not_of("-0123456789", at);
    const long long ms = std::stoll(call.substr(at, end - at));
    if (ms >= from && ms <= to) call.replace(at, end - at, "now");
  }
  return call;
}

bool worker_mode() {
  // Read once on first use, so changing the variable later has no effect. Unset, or any text other
  // than exactly "worker", means request mode.
  static const bool worker = [] {
    const char* mode = std::getenv("HALVEX_TEST_ATTACH");
    return mode != nullptr && std::strcmp(mode, "worker") == 0;
  }();
  return worker;
}

void set_property(const char* name, const char* value) {
  const LocalRef<jstring> key(env(), java_string(name));
  // System.setProperty throws on a null value, so removing a property needs its own call.
  if (value == nullptr) {
    const LocalRef<jobject> previous(
        env(), call_static_object("java/lang/System", "clearProperty",
                                  "(Ljava/lang/String;)Ljava/lang/String;", key.get()));
  } else {
    const LocalRef<jstring> text(env(), java_string(value));
    const LocalRef<jobject> previous(
        env(), call_static_object("java/lang/System", "setProperty",
                                  "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                                  key.get(), text.get()));
  }
}

// Also undoes what a test changed: it writes both properties again from the run's mode, whatever
// they held before.
void point_bridge_at_vm() {
  halvexfs_ctx.jvm = vm();
  halvexfs_ctx.attach_workers = worker_mode();
  halvexfs_ctx.big_writes = worker_mode();
  set_property("halvex.fuse.attach", worker_mode() ? "worker" : "request");
  set_property("halvex.fuse.bigWrites", worker_mode() ? "true" : "false");
}

bool ends_detached(const std::function<void()>& body) {
  jobject thread = nullptr;  // a global reference to the Java Thread of an attached thread
  const bool detached = run_on_native_thread([&] {
    body();
    void* e = nullptr;
    // GetEnv only reports and never attaches, so asking does not alter the state being measured. A
    // detached thread leaves `thread` null.
    if (vm()->GetEnv(&e, JNI_VERSION_1_6) != JNI_OK) return;
    const LocalRef<jobject> current(
        env(), call_static_object("java/lang/Thread", "currentThread", "()Ljava/lang/Thread;"));
    // Local references belong to the thread that made them, and this one is used after that
    // thread's work is over.
    thread = env()->NewGlobalRef(current.get());
  });
  // Still being attached after the body is settled further down, and only when there is a Java
  // Thread to ask.
  if (detached || thread == nullptr) return detached;
  const halvex::AttachGuard caller(vm());  // the caller may be a native thread of its own
  JNIEnv* e = caller.env();
  const GlobalRef<jobject> owned(e, thread);
  const LocalRef<jclass> cls(e, e->GetObjectClass(thread));
  const bool alive = e->CallBooleanMethod(thread, e->GetMethodID(cls.get(), "isAlive", "()Z"));
  EXPECT_FALSE(e->ExceptionCheck());
  // A Java Thread stops being alive once its native thread detaches, so this shows a detach at
  // thread end. In request mode that is too late, and the result is false.
  return worker_mode() && !alive;
}

void on_native_thread(const std::function<void()>& body) {
  EXPECT_TRUE(ends_detached(body)) << (worker_mode() ? "the thread was not detached when it ended"
                                                     : "the thread stayed attached to the VM");
}

bool eventually(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the clock, so it is tried at least once even with zero seconds,
  // and once more after the last sleep. The steady clock keeps changes of the system time out of
  // the wait.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace halvex_test
