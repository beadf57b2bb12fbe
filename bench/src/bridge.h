// The bridge called directly, without a mount.
#pragma once

namespace halvex_bench {

// Per-request cost of each operation and of the floor, 1 and 4 threads, `runs` times.
void bridge_cost(long count, int runs);

// JNI global references and resident size after 1,000, 100,000 and `total` host calls.
void bridge_memory(long total);

}  // namespace halvex_bench
