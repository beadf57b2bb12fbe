#include "mount_states.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace halvex {
namespace {

struct Entry {
  std::string mountpoint;
  uint64_t serial = 0;  // order of the starts; 0 for a free entry
  bool ended = false;
  bool served = false;
  int result = 0;
};

constexpr int kEntries = 64;

struct Table {
  std::mutex mutex;
  Entry entries[kEntries];
  uint64_t serials = 0;
};

// Never destroyed: a mount thread may still end while the process exits.
Table& table() {
  static Table* const made = new Table;
  return *made;
}

// A free entry, else the ended one that started first; -1 when all run. Called under the lock.
int free_entry(const Table& t) {
  int chosen = -1;
  for (int i = 0; i < kEntries; ++i) {
    const Entry& e = t.entries[i];
    if (e.serial == 0) return i;
    if (e.ended && (chosen < 0 || e.serial < t.entries[chosen].serial)) chosen = i;
  }
  return chosen;
}

// Runs `change` on entry `id` under the lock; nothing for -1.
template <typename Change>
void update(int id, Change change) {
  if (id < 0 || id >= kEntries) return;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  change(t.entries[id]);
}

}  // namespace

int state_begin(const char* mountpoint) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const int id = free_entry(t);
  if (id < 0) return -1;
  Entry& e = t.entries[id];
  try {
    e.mountpoint = mountpoint;
  } catch (const std::bad_alloc&) {
    e = Entry{};
    return -1;
  }
  e.serial = ++t.serials;
  e.ended = e.served = false;
  e.result = 0;
  return id;
}

void state_serving(int id) {
  update(id, [](Entry& e) { e.served = true; });
}

void state_ended(int id, int result) {
  update(id, [result](Entry& e) {
    e.ended = true;
    e.result = result;
  });
}

void state_forget(int id) {
  update(id, [](Entry& e) { e = Entry{}; });
}

jint state_of(const char* mountpoint) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const Entry* newest = nullptr;
  for (const Entry& e : t.entries) {
    if (e.serial != 0 && e.mountpoint == mountpoint && (!newest || e.serial > newest->serial)) {
      newest = &e;
    }
  }
  if (newest == nullptr) return kStateUnknown;
  if (!newest->ended) return newest->served ? kStateServing : kStateStarting;
  // A loop that ended well had mounted, also when it was unmounted before libfuse got to init.
  if (newest->served || newest->result == 0) return kStateUnmounted;
  return kStateRefused + (newest->result < 0 ? 0 : newest->result);
}

}  // namespace halvex
