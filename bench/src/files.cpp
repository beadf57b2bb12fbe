/*
 * Runs file workloads with ordinary system calls and fio against a mounted target, and emits the
 * rate of each along with the host calls it cost per operation. A target is mounted on a temporary
 * directory, one directory is filled for the listings, an optional muted round warms things up,
 * and then the measured rounds follow. Each round steps through the worker counts and builds a
 * fresh Run for each, which carries the target, the directory and the failure count through the
 * workloads. Host calls are read once before a workload to start the count and again after it, so
 * no other calls may come between.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "measure.h"
#include "mounts.h"

namespace halvex_bench {
namespace {

constexpr int kWorkerCounts[] = {1, 4, 16};

// Everything one measurement needs: where, how many workers, and a count of failed calls.
struct Run {
  // Both references are borrowed: the target and the string behind `kind` must outlive the run.
  Target& target;
  const std::string& kind;  // the target's name in result keys
  std::string dir;
  int workers;
  // Atomic because the workers call check() from several threads at once.
  std::atomic<long> failures{0};

  // The result key of `workload` in this run, such as "fs.native.create.w4".
  std::string key(const std::string& prefix, const std::string& workload) const {
    return prefix + "." + kind + "." + workload + ".w" + std::to_string(workers);
  }
  void check(bool ok) {
    if (!ok) ++failures;
  }
};

std::string file_name(const std::string& dir, int worker, long i, const char* prefix) {
  return dir + "/" + std::to_string(worker) + "/" + prefix + std::to_string(i);
}

// Emits the host calls per operation of one measurement, in total and by kind.
void emit_calls(Run& run, const std::string& workload, long operations) {
  const auto calls = run.target.host_calls();
  if (calls.empty()) return;
  long total = 0;
  for (const auto& [call, count] : calls) {
    total += count;
    // 3000 calls of one kind over 1000 operations emit 3.
    emit(run.key("callsby", workload) + "." + call,
         static_cast<double>(count) / static_cast<double>(operations));
  }
  emit(run.key("calls", workload), static_cast<double>(total) / operations);
}

// Runs `per_worker` operations on each worker and emits operations per second.
template <typename Op>
void timed(Run& run, const std::string& workload, long per_worker, Op op) {
  run.target.host_calls();  // start counting here
  const double wall = run_parallel(run.workers, [&](int w) {
    for (long i = 0; i < per_worker; ++i) run.check(op(w, i));
  });
  // Counts what was really run, not what was asked for, since the share per worker is rounded
  // down.
  const long operations = per_worker * run.workers;
  emit(run.key("fs", workload), static_cast<double>(operations) / wall);
  emit_calls(run, workload, operations);
}

// The steps depend on each other: create makes the "f" names that stat and rename use, rename
// leaves the "g" names that unlink removes, and rmdir succeeds only if nothing is left.
void namespace_workloads(Run& run, long files) {
  // 100 files on 16 workers give 6 each, so 96 in all.
  const long each = files / run.workers;
  for (int w = 0; w < run.workers; ++w)
    run.check(mkdir((run.dir + "/" + std::to_string(w)).c_str(), 0755) == 0);
  timed(run, "create", each, [&](int w, long i) {
    // O_EXCL turns a name that already exists into a counted failure instead of a cheaper open.
    const int fd = open(file_name(run.dir, w, i, "f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    return fd >= 0 && close(fd) == 0;
  });
  drop_caches();
  timed(run, "stat", each, [&](int w, long i) {
    struct stat st;
    return stat(file_name(run.dir, w, i, "f").c_str(), &st) == 0;
  });
  timed(run, "rename", each, [&](int w, long i) {
    return rename(file_name(run.dir, w, i, "f").c_str(), file_name(run.dir, w, i, "g").c_str()) ==
           0;
  });
  timed(run, "unlink", each,
        [&](int w, long i) { return unlink(file_name(run.dir, w, i, "g").c_str()) == 0; });
  for (int w = 0; w < run.workers; ++w)
    run.check(rmdir((run.dir + "/" + std::to_string(w)).c_str()) == 0);
}

long count_entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  // -1 can't equal an expected count, so a directory that fails to open is counted as a failure.
  if (d == nullptr) return -1;
  long entries = 0;
  while (readdir(d) != nullptr) ++entries;
  closedir(d);
  return entries;
}

void fill_directory(Run& run, const std::string& dir, long entries) {
  run.check(mkdir(dir.c_str(), 0755) == 0);
  run_parallel(16, [&](int w) {
    // The stride must equal the thread count above: worker 3 makes entries 3, 19, 35 and so on,
    // and no entry is made twice.
    for (long i = w; i < entries; i += 16) {
      const int fd = open((dir + "/entry-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      run.check(fd >= 0 && close(fd) == 0);
    }
  });
}

// The output of a command, which must succeed.
std::string capture(const std::string& command) {
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  char chunk[4096];
  size_t n;
  while (out != nullptr && (n = fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
  if (out == nullptr || pclose(out) != 0) {
    fprintf(stderr, "halvex-bench: command failed: %s\n", command.c_str());
    std::exit(2);
  }
  return text;
}

// Field `index` (counted from 1) of fio's terse version 3 line.
double terse_field(const std::string& line, int index) {
  // Each getline overwrites `field`, so after `index` reads it holds the wanted one: index 3 of
  // "a;b;7;d" gives 7.
  std::istringstream fields(line);
  std::string field;
  for (int i = 0; i < index; ++i) std::getline(fields, field, ';');
  return std::atof(field.c_str());
}

// One fio job per worker, each on its own file of the run's share of the data.
std::string fio(const Run& run, long mib, const std::string& job) {
  // The data is split between the jobs: 64 MiB on 16 workers is --size=4M each. The fixed job name
  // lets the read jobs find the files the write job left, and group reporting merges the jobs into
  // one result line.
  return capture("fio --name=seq --directory='" + run.dir + "' --numjobs=" +
                 std::to_string(run.workers) + " --size=" + std::to_string(mib / run.workers) +
                 "M --ioengine=psync --fallocate=none --group_reporting --output-format=terse"
                 " --terse-version=3 " +
                 job);
}

// Terse fields: 7 read KiB/s, 8 read IOPS, 48 write KiB/s.
void data_workloads(Run& run, const FileScale& scale) {
  const long mib = scale.sequential_mib;
  const long requests_per_mib = 1;  // 1 MiB application requests
  run.target.host_calls();
  // fio reports KiB/s; the division makes it MiB/s.
  emit(run.key("fs", "seqwrite"), terse_field(fio(run, mib, "--rw=write --bs=1M"), 48) / 1024);
  emit_calls(run, "seqwrite", mib * requests_per_mib);
  drop_caches();
  emit(run.key("fs", "seqread"), terse_field(fio(run, mib, "--rw=read --bs=1M"), 7) / 1024);
  emit_calls(run, "seqread", mib * requests_per_mib);
  const std::string random = fio(run, mib,
                                 "--rw=randread --bs=4k --direct=1 --norandommap"
                                 " --randrepeat=0 --time_based --runtime=" +
                                     std::to_string(scale.random_millis) + "ms");
  const double iops = terse_field(random, 8);
  emit(run.key("fs", "randread"), iops);
  // A timed job has no fixed request count, so it is worked out from the rate: 5000 IOPS over 2000
  // ms is 10000 requests.
  emit_calls(run, "randread",
             static_cast<long>(iops * static_cast<double>(scale.random_millis) / 1000));
  for (int w = 0; w < run.workers; ++w) {
    // fio names its files job name, job number, file number, hence "seq.0.0" for the first worker.
    run.check(unlink((run.dir + "/seq." + std::to_string(w) + ".0").c_str()) == 0);
  }
}

void listing_workload(Run& run, const std::string& listed, const FileScale& scale) {
  // At least one listing per worker: 10 listings on 16 workers would otherwise round down to none.
  const long each = std::max(1L, scale.listings / run.workers);
  timed(run, "list", each, [&](int, long) {
    return count_entries(listed) == scale.listing_entries + 2;  // with "." and ".."
  });
}

// One round: every workload with 1, 4 and 16 workers, each in a directory of its own.
long round(Target& target, const std::string& mountpoint, const std::string& kind,
           const std::string& listed, const FileScale& scale, const std::string& name) {
  long failures = 0;
  for (int workers : kWorkerCounts) {
    // The round's name and the worker count keep directories apart, as in "run0w4"; they stay in
    // place after the round, so a repeated name would make mkdir fail.
    const std::string dir = mountpoint + "/" + name + "w" + std::to_string(workers);
    Run run{target, kind, dir, workers};
    run.check(mkdir(dir.c_str(), 0755) == 0);
    const auto wanted = [&scale](const char* group) {
      // An empty `only` selects every group.
      return scale.only.empty() || scale.only == group;
    };
    if (wanted("namespace")) namespace_workloads(run, scale.files);
    if (wanted("list")) listing_workload(run, listed, scale);
    if (wanted("data")) data_workloads(run, scale);
    failures += run.failures;
  }
  return failures;
}

}  // namespace

void file_workloads(const TargetConfig& config, const FileScale& scale, const FileScale& warm_up) {
  const std::string kind = config.name();
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/halvex-bench.XXXXXX";
  const std::string mountpoint = mkdtemp(pattern);
  long failures = 0;
  {
    // Scoped to this block so that the target is gone before the rmdir of its mountpoint below.
    auto target = Target::mount(config, mountpoint);
    Run setup{*target, kind, mountpoint, 16};
    const std::string listed = mountpoint + "/listed";
    // Filled once and listed by every round, so `warm_up` must carry the same listing_entries as
    // `scale`, or its listings count as failures.
    fill_directory(setup, listed, scale.listing_entries);
    failures += setup.failures;
    // Compiled code, grown heaps and started threads before anything is measured.
    if (warm_up.runs > 0) {
      mute(true);
      // Muting hides the warm-up's results, but its failures still go into the total.
      failures += round(*target, mountpoint, kind, listed, warm_up, "warm-up");
      mute(false);
    }
    for (int r = 0; r < scale.runs; ++r) {
      failures += round(*target, mountpoint, kind, listed, scale, "run" + std::to_string(r));
    }
  }
  rmdir(mountpoint.c_str());
  emit("fs." + kind + ".failures", static_cast<double>(failures));
}

}  // namespace halvex_bench
