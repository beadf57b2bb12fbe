// Timing, parallel runs and the result lines that the report is made from.
#pragma once

#include <functional>
#include <string>

namespace halvex_bench {

// Monotonic clock in seconds (CLOCK_MONOTONIC, the clock of Java's System.nanoTime).
double now();

// Runs body(worker) on `workers` new threads released together; the wall time in seconds
// from the release until the last one has finished.
double run_parallel(int workers, const std::function<void(int worker)>& body);

// One result line, "key<TAB>value": a key repeated over the runs gives the median and range.
void emit(const std::string& key, double value);
// While muted (a warm-up round), emit prints nothing.
void mute(bool muted);
// A note line for the report ("note<TAB>key<TAB>text"), such as the counts a run used.
void note(const std::string& key, const std::string& text);

// Resident set size of this process in KiB.
long rss_kib();

// Runs a shell command; aborts the benchmark when it fails.
void shell(const std::string& command);

// Empties the page cache and the dentry and inode caches, so the next access goes to the
// filesystem.
void drop_caches();

}  // namespace halvex_bench
