// halvex-bench: one part of the benchmark per invocation, each in a process of its own (a
// process can create only one JVM). Results go to standard output as "key<TAB>value" lines;
// "smoke" as the last argument runs the part with tiny counts, to show that it works.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge.h"
#include "files.h"
#include "watch.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: halvex-bench cost [smoke]\n"
          "       halvex-bench memory [smoke]\n"
          "       halvex-bench fs tmpfs|native|bridge [smoke]\n"
          "       halvex-bench watch [smoke]\n");
  return 2;
}

void file_workloads(const char* kind, bool smoke) {
  using halvex_bench::FileScale;
  const FileScale scale = smoke ? FileScale::Smoke() : FileScale();
  FileScale warm_up = FileScale::Smoke();
  warm_up.listing_entries = scale.listing_entries;  // the listed directory is shared
  if (smoke) warm_up.runs = 0;
  halvex_bench::file_workloads(kind, scale, warm_up);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // libfuse 2.9 starts a worker whenever none is idle, without a limit. With the default 8 MiB
  // stacks a 32-bit process runs out of address space at about 500 threads, which 16 busy
  // workers reach; every FUSE loop of this process (baseline and bridge alike) gets this smaller
  // stack through libfuse's own variable, unless the caller chose one.
  setenv("FUSE_THREAD_STACK", "524288", 0);
  const std::string part = argv[1];
  const bool smoke = std::strcmp(argv[argc - 1], "smoke") == 0;
  if (part == "cost") {
    halvex_bench::bridge_cost(smoke ? 400 : 20000, smoke ? 1 : 5);
  } else if (part == "memory") {
    halvex_bench::bridge_memory(smoke ? 2000 : 1000000);
  } else if (part == "fs" && argc >= 3) {
    file_workloads(argv[2], smoke);
  } else if (part == "watch") {
    using halvex_bench::WatchScale;
    halvex_bench::watch_benchmark(smoke ? WatchScale::Smoke() : WatchScale());
  } else {
    return usage();
  }
  return 0;
}
