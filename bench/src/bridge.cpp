// The bridge's own cost: its operations called directly on native threads against a trivial
// Java store, beside the floor of any callback into the same VM; and the memory it keeps.
#include "bridge.h"

#include <fcntl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "callfs.h"
#include "floor.h"
#include "fs.h"
#include "jni_guards.h"
#include "measure.h"
#include "vm.h"

namespace halvex_bench {
namespace {

constexpr const char* kFile = "/file.txt";

// One thread's open file, for the requests that need a host handle.
struct OpenFile {
  fuse_file_info fi{};
  std::vector<char> buffer = std::vector<char>(128 * 1024);
  OpenFile() {
    fi.flags = O_RDWR;
    halvex_oper.open(kFile, &fi);
  }
  ~OpenFile() { halvex_oper.release(kFile, &fi); }
};

int count_entry(void* buf, const char*, const struct stat*, off_t) {
  ++*static_cast<int*>(buf);
  return 0;
}

// A kind of request and how to make one on a thread that holds `file`.
struct Request {
  const char* name;
  void (*run)(OpenFile& file);
  bool in_memory_mix;  // part of the long run that watches memory
};

const Request kRequests[] = {
    {"getattr",
     [](OpenFile&) {
       struct stat st;
       halvex_oper.getattr(kFile, &st);
     },
     true},
    {"readdir100",
     [](OpenFile& f) {
       int entries = 0;
       halvex_oper.readdir("/dir", &entries, count_entry, 0, &f.fi);
     },
     true},
    {"open_release",
     [](OpenFile&) {
       fuse_file_info fi{};
       halvex_oper.open(kFile, &fi);
       halvex_oper.release(kFile, &fi);
     },
     true},
    {"read4k", [](OpenFile& f) { halvex_oper.read(kFile, f.buffer.data(), 4096, 0, &f.fi); }, true},
    {"read128k",
     [](OpenFile& f) { halvex_oper.read(kFile, f.buffer.data(), 128 * 1024, 0, &f.fi); }, false},
    {"write4k", [](OpenFile& f) { halvex_oper.write(kFile, f.buffer.data(), 4096, 0, &f.fi); },
     true},
};

// Wall time per request in microseconds for `count` requests spread over `threads`.
template <typename Body>
double per_request_us(int threads, long count, Body body) {
  const long each = count / threads;
  const double wall = run_parallel(threads, [&](int) {
    OpenFile file;
    for (long i = 0; i < each; ++i) body(file);
  });
  return wall / static_cast<double>(each * threads) * 1e6;
}

// Microseconds per request for `count` requests on the calling thread.
template <typename Body>
double on_this_thread_us(long count, Body body, OpenFile& file) {
  const double start = now();
  for (long i = 0; i < count; ++i) body(file);
  return (now() - start) / static_cast<double>(count) * 1e6;
}

JavaVM* start_vm(const std::vector<std::string>& options) {
  JavaVM* vm = create_vm(options);
  call_static("com/halvex/bench/TrivialStore", "install", "()V");
  halvexfs_ctx.jvm = vm;
  return vm;
}

}  // namespace

void bridge_cost(long count, int runs) {
  JavaVM* vm = start_vm({"-Xms256m", "-Xmx256m"});
  const FloorIds ids = floor_ids();
  auto floor = [&](OpenFile&) { floor_request(vm, ids); };
  per_request_us(1, count / 4, floor);  // warm-up: compiled code, not the interpreter
  for (const Request& r : kRequests) per_request_us(1, count / 4, r.run);
  note("cost.count", std::to_string(count) + " requests per kind, thread count and run");
  for (int run = 0; run < runs; ++run) {
    for (int threads : {1, 4}) {
      const std::string suffix = ".t" + std::to_string(threads);
      // Each kind right after a floor of its own, so that a slow spell of the machine falls on
      // both sides of the ratio.
      for (const Request& r : kRequests) {
        const double floor_us = per_request_us(threads, count, floor);
        const double request_us = per_request_us(threads, count, r.run);
        const std::string key = std::string("cost.") + r.name + suffix;
        emit("cost.floor" + suffix, floor_us);
        emit(key, request_us);
        emit(key + ".ratio", request_us / floor_us);
      }
    }
    // One thread that stays attached throughout, so that a request's own attach finds it
    // attached and only the JNI work inside the request is left; each kind right after a floor
    // on the same thread, so that the difference is the request's own work on that thread.
    run_parallel(1, [&](int) {
      halvex::AttachGuard attached(vm);
      OpenFile file;
      for (const Request& r : kRequests) {
        const std::string key = std::string("cost.") + r.name + ".attached";
        emit(key + ".floor", on_this_thread_us(count, floor, file));
        emit(key, on_this_thread_us(count, r.run, file));
      }
    });
  }
  attach_cost_through_mount(vm, count / 4, runs);
}

void bridge_memory(long total) {
  // A fixed, pre-touched heap: the resident size then shows native growth, not heap growth.
  start_vm({"-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch"});
  // One cycle is six host calls: getattr, readdir, open, read, write and release.
  constexpr int kCycle = 6;
  long done = 0;
  for (long mark : {1000L, 100000L, total}) {
    if (mark <= done || mark > total) continue;
    const long cycles = (mark - done) / kCycle;
    run_parallel(4, [&](int) {
      OpenFile file;
      for (long i = 0; i < cycles / 4; ++i) {
        for (const Request& r : kRequests) {
          if (r.in_memory_mix) r.run(file);
        }
      }
    });
    done = mark;
    const std::string key = "mem.bridge." + std::to_string(mark);
    emit(key + ".globals", static_cast<double>(jni_global_refs()));
    emit(key + ".rss_kib", static_cast<double>(rss_kib()));
  }
}

}  // namespace halvex_bench
