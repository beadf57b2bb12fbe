#include "callfs.h"

#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "baseline.h"
#include "floor.h"
#include "measure.h"
#include "mounts.h"

namespace halvex_bench {
namespace {

enum class Attach { kNone, kPerRequest, kPerThread };
constexpr struct {
  Attach mode;
  const char* name;
} kModes[] = {{Attach::kNone, "none"},
              {Attach::kPerRequest, "per_request"},
              {Attach::kPerThread, "per_thread"}};

JavaVM* the_vm = nullptr;
FloorIds ids;
std::atomic<Attach> mode{Attach::kNone};

// A worker thread that stays attached is detached when it ends.
pthread_key_t attached_key;
void detach_at_exit(void*) { the_vm->DetachCurrentThread(); }

JNIEnv* thread_env() {
  thread_local JNIEnv* env = nullptr;
  if (env == nullptr && the_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) == 0) {
    pthread_setspecific(attached_key, env);
  }
  return env;
}

// Names one level down are directories, two levels down empty files; each lookup below the root
// makes one callback.
int cf_getattr(const char* path, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = std::hash<std::string_view>{}(path) | 1;  // a number of its own, never 0
  const char* last_slash = std::strrchr(path, '/');
  st->st_mode = last_slash == path ? S_IFDIR | 0755 : S_IFREG | 0444;
  if (path[1] == '\0') return 0;
  switch (mode.load()) {
    case Attach::kNone:
      break;
    case Attach::kPerRequest:
      floor_request(the_vm, ids);
      break;
    case Attach::kPerThread:
      if (JNIEnv* env = thread_env()) floor_call(env, ids);
      break;
  }
  return 0;
}

fuse_operations callfs_oper() {
  fuse_operations ops{};
  ops.getattr = cf_getattr;
  return ops;
}

// Stat of `names` distinct files spread over the workers, each in a directory of its own.
void measure(const std::string& mountpoint, const std::string& key, long names, int workers) {
  const long each = names / workers;
  const double wall = run_parallel(workers, [&](int w) {
    const std::string dir = mountpoint + "/" + key + "-" + std::to_string(w) + "/";
    for (long i = 0; i < each; ++i) {
      struct stat st;
      stat((dir + std::to_string(i)).c_str(), &st);
    }
  });
  emit(key, static_cast<double>(each * workers) / wall);
}

}  // namespace

void attach_cost_through_mount(JavaVM* vm, long names, int runs) {
  the_vm = vm;
  ids = floor_ids();
  pthread_key_create(&attached_key, detach_at_exit);
  char pattern[] = "/tmp/halvex-callfs.XXXXXX";
  const std::string mountpoint = mkdtemp(pattern);
  static const fuse_operations ops = callfs_oper();
  note("attach.names", std::to_string(names) + " distinct names per run, one lookup each");
  for (int r = 0; r < runs; ++r) {
    for (const auto& m : kModes) {
      // A fresh mount, so that no worker thread is still attached from the mode before.
      std::thread loop([&] { serve(mountpoint, "halvex-callfs", ops, false); });
      if (wait_for_mount(mountpoint, true)) {
        mode = m.mode;
        for (int workers : {1, 4, 16}) {
          measure(mountpoint, std::string("attach.") + m.name + ".w" + std::to_string(workers),
                  names, workers);
        }
        lazy_unmount(mountpoint);
      }
      loop.join();
    }
  }
  rmdir(mountpoint.c_str());
}

}  // namespace halvex_bench
