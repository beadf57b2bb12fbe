// halvex-bench: one part of the benchmark per invocation, each in a process of its own (a
// process can create only one JVM). Results go to standard output as "key<TAB>value" lines;
// "smoke" as the last argument runs the part with tiny counts, to show that it works, and
// "once" runs the mount workloads at full scale but one round instead of three. `serve`
// runs the native baseline alone, for comparing other filesystems with it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baseline.h"
#include "bridge.h"
#include "files.h"
#include "watch.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: halvex-bench cost [smoke]\n"
          "       halvex-bench memory [smoke]\n"
          "       halvex-bench fs tmpfs|native|bridge [--attach request|worker] [--big-writes]"
          " [--fuse 2|3]\n"
          "                    [--only namespace|list|data] [smoke|once]\n"
          "       halvex-bench watch [smoke]\n"
          "       halvex-bench serve native MOUNTPOINT [--big-writes] [--fuse 2|3]\n");
  return 2;
}

// The target of `fs` from its arguments (filesystem, options, then "smoke", "once" or nothing),
// and the one group of workloads that --only names; false for anything else.
bool parse_target(int argc, char** argv, halvex_bench::TargetConfig& config, std::string& only) {
  config.fs = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
      if (only != "namespace" && only != "list" && only != "data") return false;
    } else if (arg == "--attach" && i + 1 < argc) {
      config.attach = argv[++i];
    } else if (arg == "--fuse" && i + 1 < argc) {
      config.fuse = std::atoi(argv[++i]);
    } else if (arg == "--big-writes") {
      config.big_writes = true;
    } else if ((arg != "smoke" && arg != "once") || i != argc - 1) {
      return false;
    }
  }
  return config.valid();
}

void file_workloads(const halvex_bench::TargetConfig& config, const std::string& only, bool smoke,
                    bool once) {
  using halvex_bench::FileScale;
  FileScale scale = smoke ? FileScale::Smoke() : FileScale();
  if (once) scale.runs = 1;
  scale.only = only;
  FileScale warm_up = FileScale::Smoke();
  warm_up.listing_entries = scale.listing_entries;  // the listed directory is shared
  if (smoke) warm_up.runs = 0;
  halvex_bench::file_workloads(config, scale, warm_up);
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
    halvex_bench::TargetConfig config;
    std::string only;
    if (!parse_target(argc - 2, argv + 2, config, only)) return usage();
    file_workloads(config, only, smoke, std::strcmp(argv[argc - 1], "once") == 0);
  } else if (part == "watch") {
    using halvex_bench::WatchScale;
    halvex_bench::watch_benchmark(smoke ? WatchScale::Smoke() : WatchScale());
  } else if (part == "serve" && argc >= 4 && std::strcmp(argv[2], "native") == 0) {
    const std::string mountpoint = argv[3];
    argv[3] = argv[2];  // "native" in the mount point's place: the rest reads as an `fs` target
    halvex_bench::TargetConfig config;
    std::string only;
    const bool sized =
        std::strcmp(argv[argc - 1], "smoke") == 0 || std::strcmp(argv[argc - 1], "once") == 0;
    if (sized || !parse_target(argc - 3, argv + 3, config, only) || !only.empty()) return usage();
    return halvex_bench::serve_baseline(mountpoint, config.big_writes, config.fuse);
  } else {
    return usage();
  }
  return 0;
}
