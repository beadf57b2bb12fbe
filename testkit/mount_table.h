// testkit: the mount table as /proc/self/mounts shows it.
#pragma once

#include <optional>
#include <string>

namespace halvex_kit {

// The source of what is mounted at `mountpoint` (the last mount there), or nothing.
std::optional<std::string> mounted_source(const std::string& mountpoint);

// Waits up to `seconds` for `mountpoint` to show in the mount table (or, with `mounted` false, to
// go).
bool wait_for_mount(const std::string& mountpoint, bool mounted = true, double seconds = 10);

}  // namespace halvex_kit
