// Small owners for JNI resources, shared by both libraries. Each guard frees exactly what it
// got, on every path; none can be copied.
#pragma once

#include <jni.h>

namespace halvex {

// A local reference owned by the current native frame.
template <typename T>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, T ref) noexcept : env_(env), ref_(ref) {}
  ~LocalRef() { reset(); }
  LocalRef(LocalRef&& other) noexcept : env_(other.env_), ref_(other.release()) {}
  LocalRef& operator=(LocalRef&& other) noexcept {
    if (this != &other) {
      reset(other.release());
      env_ = other.env_;
    }
    return *this;
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;

  T get() const noexcept { return ref_; }
  explicit operator bool() const noexcept { return ref_ != nullptr; }
  // Hands the reference to the caller, who must delete it or pass it on.
  [[nodiscard]] T release() noexcept {
    T ref = ref_;
    ref_ = nullptr;
    return ref;
  }
  void reset(T ref = nullptr) noexcept {
    if (ref_ != nullptr && ref_ != ref) env_->DeleteLocalRef(ref_);  // resetting to itself keeps it
    ref_ = ref;
  }

 private:
  JNIEnv* env_;
  T ref_;
};

// Attaches the calling thread to the VM for the guard's lifetime. A thread that was attached
// already stays attached; only an attachment made here is undone.
class AttachGuard {
 public:
  explicit AttachGuard(JavaVM* vm) noexcept : vm_(vm) {
    if (vm_ == nullptr) return;
    void* env = nullptr;
    if (vm_->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) {
      env_ = static_cast<JNIEnv*>(env);
    } else if (vm_->AttachCurrentThread(&env, nullptr) == JNI_OK) {
      env_ = static_cast<JNIEnv*>(env);
      attached_here_ = true;
    }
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
