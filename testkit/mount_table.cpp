/*
 * Looks up a mountpoint in the process's own mount table, read afresh for each query, and waits
 * for a change by polling it.
 */
#include "mount_table.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace halvex_kit {
namespace {

// /proc/self/mounts writes space, tab, newline and backslash as octal escapes ("\040").
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // For "a\040b" the digits 040 are octal for 32, a space; i moves from 1 to 4 and the loop goes
    // on at "b".
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> mounted_source(const std::string& mountpoint) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::optional<std::string> found;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (unescape(target) == mountpoint) found = unescape(source);
  }
  return found;
}

bool wait_for_mount(const std::string& mountpoint, bool mounted, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The table is read only before the deadline, so 0 seconds gives false even if the state already
  // holds.
  while (std::chrono::steady_clock::now() < deadline) {
    if (mounted_source(mountpoint).has_value() == mounted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace halvex_kit
