// File workloads through a mount: namespace operations, listing, sequential and random I/O.
#pragma once

#include <string>

#include "mounts.h"

namespace halvex_bench {

struct FileScale {
  // The full run; Smoke() is a tiny one that only shows that everything works.
  static FileScale Smoke() { return {160, 200, 4, 16, 200, 1, ""}; }

  long files = 4000;             // per namespace run, spread over the workers
  long listing_entries = 10000;  // entries of the listed directory
  long listings = 24;            // per run, spread over the workers
  long sequential_mib = 256;     // per run, spread over the workers
  long random_millis = 2000;     // per random-read run
  int runs = 3;
  // The one group of workloads to run ("namespace", "list" or "data"), or empty for all: a
  // measurement of one change pairs runs of one group, which take a fraction of the time.
  std::string only;
};

// Mounts `config` on a fresh directory, runs one unreported round at `warm_up` scale (none when
// its runs are 0), then every workload with 1, 4 and 16 workers `scale.runs` times, emitting
// "fs.<name>.<workload>.w<workers>" (name as in TargetConfig) and, where the target has a host,
// "calls.<name>.<workload>.w<workers>" (host calls per operation) and "callsby.<name>...." (the
// same by kind of call).
void file_workloads(const TargetConfig& config, const FileScale& scale, const FileScale& warm_up);

}  // namespace halvex_bench
