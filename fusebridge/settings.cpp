#include "settings.h"

#include <atomic>
#include <mutex>

#include "fs.h"
#include "mount_states.h"

namespace halvex {
namespace {

// The record's three setting fields are only touched under this lock (but by tests, which set
// them before they start threads).
std::mutex settings_mutex;

// Sessions between their init and destroy. libfuse's context exists only while one of its
// sessions does: asking for it with none alive would read a thread key that libfuse has not made,
// or has deleted again.
std::atomic<int> sessions{0};

}  // namespace

void record_settings(const MountSettings& settings) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  halvexfs_ctx.jvm = settings.jvm;
  halvexfs_ctx.attach_workers = settings.attach_workers;
  halvexfs_ctx.big_writes = settings.big_writes;
}

MountSettings recorded_settings() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return {halvexfs_ctx.jvm, halvexfs_ctx.attach_workers, halvexfs_ctx.big_writes, false, nullptr};
}

// libfuse 2 gives a thread outside its requests an empty context, libfuse 3 none; either way no
// private data.
MountSettings current_settings() {
  if (sessions.load(std::memory_order_acquire) > 0) {
    const struct fuse_context* context = fuse_get_context();
    if (context != nullptr && context->private_data != nullptr) {
      return static_cast<const MountSession*>(context->private_data)->settings;
    }
  }
  return recorded_settings();
}

void* begin_session() {
  sessions.fetch_add(1, std::memory_order_acq_rel);
  void* session = fuse_get_context()->private_data;
  if (session != nullptr) state_serving(static_cast<const MountSession*>(session)->state_id);
  return session;
}

void end_session() { sessions.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace halvex
