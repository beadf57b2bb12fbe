#include "scripted.h"

#include <gtest/gtest.h>

#include <chrono>

namespace halvex_test {
namespace {

constexpr const char* kStore = "com/halvex/testing/ScriptedStore";

}  // namespace

jobject make_map(std::initializer_list<Entry> entries) {
  JNIEnv* e = env();
  jclass cls = e->FindClass("java/util/HashMap");
  jobject map = e->NewObject(cls, e->GetMethodID(cls, "<init>", "()V"));
  jmethodID put =
      e->GetMethodID(cls, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  for (const Entry& entry : entries) {
    jstring key = e->NewStringUTF(entry.key);
    e->DeleteLocalRef(e->CallObjectMethod(map, put, key, entry.value));
    EXPECT_FALSE(e->ExceptionCheck());
    e->DeleteLocalRef(key);
    if (entry.value != nullptr) e->DeleteLocalRef(entry.value);
  }
  e->DeleteLocalRef(cls);
  return map;
}

jobject numbered_list(jint count) {
  return call_static_object(kStore, "numbered", "(I)Ljava/util/List;", count);
}

void install_scripted_store() {
  env()->DeleteLocalRef(call_static_object(kStore, "install", "()Lcom/halvex/testing/ScriptedStore;"));
  halvexfs_ctx.jvm = vm();
}

jobject install_memory_store() {
  JNIEnv* e = env();
  jclass cls = e->FindClass("com/halvex/filesystem/MemoryStore");
  jobject store = e->NewObject(cls, e->GetMethodID(cls, "<init>", "()V"));
  call_static_void("com/halvex/filesystem/FileSystemCallback", "setStore",
                   "(Lcom/halvex/filesystem/HostStore;)V", store);
  jobject global = e->NewGlobalRef(store);
  e->DeleteLocalRef(store);
  e->DeleteLocalRef(cls);
  halvexfs_ctx.jvm = vm();
  return global;
}

void answer_map(const char* method, jint op, jobject map) {
  jstring name = java_string(method);
  call_static_void(kStore, "answer", "(Ljava/lang/String;ILjava/util/Map;)V", name, op, map);
  env()->DeleteLocalRef(name);
  env()->DeleteLocalRef(map);
}

void answer(jint op, std::initializer_list<Entry> entries) {
  answer_map("FSCallback", op, make_map(entries));
}

void answer(const char* method, std::initializer_list<Entry> entries) {
  answer_map(method, -1, make_map(entries));
}

void raise(const char* method, jint op) {
  jstring name = java_string(method);
  call_static_void(kStore, "raise", "(Ljava/lang/String;I)V", name, op);
  env()->DeleteLocalRef(name);
}

void read_bytes(const std::string& bytes) {
  JNIEnv* e = env();
  jbyteArray array = e->NewByteArray(static_cast<jsize>(bytes.size()));
  e->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                        reinterpret_cast<const jbyte*>(bytes.data()));
  call_static_void(kStore, "readBytes", "([B)V", array);
  e->DeleteLocalRef(array);
}

std::string last_write() {
  JNIEnv* e = env();
  auto array = static_cast<jbyteArray>(call_static_object(kStore, "lastWrite", "()[B"));
  std::string bytes(static_cast<size_t>(e->GetArrayLength(array)), '\0');
  e->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
  e->DeleteLocalRef(array);
  return bytes;
}

void recording(bool on) { call_static_void(kStore, "recording", "(Z)V", on ? JNI_TRUE : JNI_FALSE); }

std::vector<std::string> take_calls() {
  JNIEnv* e = env();
  auto calls = static_cast<jobjectArray>(call_static_object(kStore, "calls", "()[Ljava/lang/String;"));
  std::vector<std::string> result;
  for (jsize i = 0; i < e->GetArrayLength(calls); ++i) {
    auto text = static_cast<jstring>(e->GetObjectArrayElement(calls, i));
    result.push_back(utf_chars(text));
    e->DeleteLocalRef(text);
  }
  e->DeleteLocalRef(calls);
  call_static_void(kStore, "clearCalls", "()V");
  return result;
}

int live_handles() { return call_static_int(kStore, "liveHandles", "()I"); }

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string with_now(std::string call, long long from, long long to) {
  for (size_t at = 0; (at = call.find("Long:", at)) != std::string::npos;) {
    at += 5;
    const size_t end = call.find_first_not_of("-0123456789", at);
    const long long ms = std::stoll(call.substr(at, end - at));
    if (ms >= from && ms <= to) call.replace(at, end - at, "now");
  }
  return call;
}

void on_native_thread(const std::function<void()>& body) {
  EXPECT_TRUE(run_on_native_thread(body)) << "the thread stayed attached to the VM";
}

}  // namespace halvex_test
