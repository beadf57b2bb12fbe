// Small owners for JNI resources, shared by both libraries. Each guard frees exactly what it
// got, on every path; none can be copied.
#pragma once

#include <jni.h>
#include <pthread.h>

namespace halvex {

// What the two reference owners share: the reference they hold, and handing it on.
template <typename T>
class HeldRef {
 public:
  HeldRef(const HeldRef&) = delete;
  HeldRef& operator=(const HeldRef&) = delete;

  T get() const noexcept { return ref_; }
  explicit operator bool() const noexcept { return ref_ != nullptr; }
  // Hands the reference to the caller, who must delete it or pass it on.
  [[nodiscard]] T release() noexcept {
    T ref = ref_;
    ref_ = nullptr;
    return ref;
  }

 protected:
  explicit HeldRef(T ref) noexcept : ref_(ref) {}
  ~HeldRef() = default;
  T ref_;
};

// A local reference owned by the current native frame.
template <typename T>
class LocalRef : public HeldRef<T> {
 public:
  LocalRef(JNIEnv* env, T ref) noexcept : HeldRef<T>(ref), env_(env) {}
  ~LocalRef() { reset(); }
  LocalRef(LocalRef&& other) noexcept : HeldRef<T>(other.release()), env_(other.env_) {}
  LocalRef& operator=(LocalRef&& other) noexcept {
    if (this != &other) {
      reset(other.release());
      env_ = other.env_;
    }
    return *this;
  }

  void reset(T ref = nullptr) noexcept {
    if (this->ref_ != nullptr && this->ref_ != ref) {
      env_->DeleteLocalRef(this->ref_);  // resetting to itself keeps it
    }
    this->ref_ = ref;
  }

 private:
  JNIEnv* env_;
};

// A global reference owned by one scope, deleted through the environment it was made with; one
// handed on with release() lives in the caller's keeping (a libfuse file handle, a process-wide
// slot) until a GlobalRef takes it back.
template <typename T>
class GlobalRef : public HeldRef<T> {
 public:
  GlobalRef(JNIEnv* env, T ref) noexcept : HeldRef<T>(ref), env_(env) {}
  ~GlobalRef() {
    if (this->ref_ != nullptr) env_->DeleteGlobalRef(this->ref_);
  }

 private:
  JNIEnv* env_;
};

// The characters of a Java string, held with GetStringCritical for the guard's lifetime: no other
// JNI call may be made until it goes. Null (exception cleared) when the VM gave none.
class CriticalChars {
 public:
  CriticalChars(JNIEnv* env, jstring text) noexcept
      : env_(env), text_(text), chars_(env->GetStringCritical(text, nullptr)) {}
  ~CriticalChars() {
    if (chars_ != nullptr) env_->ReleaseStringCritical(text_, chars_);
  }
  CriticalChars(const CriticalChars&) = delete;
  CriticalChars& operator=(const CriticalChars&) = delete;

  const jchar* get() const noexcept { return chars_; }

 private:
  JNIEnv* env_;
  jstring text_;
  const jchar* chars_;
};

// The thread-exit hook of threads that stay attached: its destructor detaches the thread from the
// VM stored as the key's value. False when no key could be made.
inline bool detach_at_exit_key(pthread_key_t* key) noexcept {
  static pthread_key_t made;
  static const bool ok = pthread_key_create(&made, [](void* vm) {
                           static_cast<JavaVM*>(vm)->DetachCurrentThread();
                         }) == 0;
  *key = made;
  return ok;
}

// Attaches the calling thread to the VM for the guard's lifetime. A thread that was attached
// already stays attached; only an attachment made here is undone.
//
// Given a thread name, the guard instead attaches a thread that is not attached yet as a daemon of
// that name (so that it never holds up the VM's exit) that stays attached until the thread ends,
// when the thread-exit hook detaches it: a thread serving many calls attaches once. Without a
// hook (no key, or its value not set) the attachment is this guard's alone, undone as above.
class AttachGuard {
 public:
  explicit AttachGuard(JavaVM* vm) noexcept : AttachGuard(vm, nullptr) {}
  AttachGuard(JavaVM* vm, const char* staying_thread_name) noexcept : vm_(vm) {
    if (vm_ == nullptr) return;
    void* env = nullptr;
    if (vm_->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) {
      env_ = static_cast<JNIEnv*>(env);
      return;
    }
    pthread_key_t key;
    if (staying_thread_name != nullptr && detach_at_exit_key(&key)) {
      JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>(staying_thread_name), nullptr};
      if (vm_->AttachCurrentThreadAsDaemon(&env, &args) != JNI_OK) return;
      attached_here_ = pthread_setspecific(key, vm_) != 0;
    } else {
      if (vm_->AttachCurrentThread(&env, nullptr) != JNI_OK) return;
      attached_here_ = true;
    }
    env_ = static_cast<JNIEnv*>(env);
  }
  ~AttachGuard() {
    if (attached_here_) vm_->DetachCurrentThread();
  }
  AttachGuard(const AttachGuard&) = delete;
  AttachGuard& operator=(const AttachGuard&) = delete;

  // The thread's environment, or null when it could not be attached.
  JNIEnv* env() const noexcept { return env_; }

 private:
  JavaVM* vm_;
  JNIEnv* env_ = nullptr;
  bool attached_here_ = false;
};

// Clears a pending exception so that the next JNI call is legal; true if one was pending.
inline bool clear_exception(JNIEnv* env) noexcept {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

}  // namespace halvex
