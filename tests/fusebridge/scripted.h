// Driving the scripted host store from C++: answers in, recorded calls out.
#pragma once

#include <jni.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codes.h"
#include "fs.h"
#include "jvm.h"

namespace halvex_test {

// One key of an answer map; a null value is stored as a present key with null.
struct Entry {
  const char* key;
  jobject value;
};

// A java.util.HashMap holding `entries`; the entries' local references are consumed.
jobject make_map(std::initializer_list<Entry> entries);

// A java.util.List of `count` names "e0", "e1", ...
jobject numbered_list(jint count);

// Installs a fresh scripted store and points the bridge at the test VM.
void install_scripted_store();

// Installs a fresh in-memory store of the host and points the bridge at the test VM; a global
// reference to the store, which the caller deletes.
jobject install_memory_store();

// A fixture whose tests run against a fresh scripted store that the bridge asks (JvmTest, or a
// fixture built on it such as ShellMount, as `Base`).
template <typename Base = JvmTest>
class Scripted : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    install_scripted_store();
  }
};

// The answer of FSCallback for `op`, or of ReadLink / ReadFileData / WriteFileData.
void answer(jint op, std::initializer_list<Entry> entries);
void answer(const char* method, std::initializer_list<Entry> entries);
void answer_map(const char* method, jint op, jobject map);  // consumes `map`
void raise(const char* method, jint op = -1);
void read_bytes(const std::string& bytes);
std::string last_write();
void recording(bool on);

// Calls recorded since the last clear, in their text form; clears them.
std::vector<std::string> take_calls();
// The calling thread of each call recorded since the last clear ("name#id", " daemon" added
// for a daemon thread), in order.
std::vector<std::string> calling_threads();
// The next `callers` getattr requests for paths ending in /gather (each in a directory of its
// own: the kernel looks names up one at a time per directory) wait until all have arrived.
void gather(jint callers);
bool gathered();
// The number of live threads in the test VM.
jint vm_threads();
// Handle objects seen by the store that a full GC did not collect.
int live_handles();

// The system clock in milliseconds since the epoch, as host times are kept.
long long now_ms();
// A recorded call with every Long value in [from, to] written as "now".
std::string with_now(std::string call, long long from, long long to);

// The attachment mode of this run: HALVEX_TEST_ATTACH=worker runs every suite with worker threads
// that stay attached and with big writes, as a host choosing worker mode would.
bool worker_mode();

// Points the bridge at the test VM in the run's mode; mounts made through the host get that mode
// too (through the system properties that the mount reads).
void point_bridge_at_vm();

// Sets (or, with null, clears) a system property of the test VM.
void set_property(const char* name, const char* value);

// Runs `body` on a fresh native thread; true when its attachment is as the run's mode says:
// detached once the body returns by default; in worker mode, detached once the thread has ended.
bool ends_detached(const std::function<void()>& body);

// The same, failing the test otherwise.
void on_native_thread(const std::function<void()>& body);

// Polls `done` until it holds or `seconds` have passed; whether it held.
bool eventually(const std::function<bool()>& done, double seconds = 10);

// Java values.
inline jobject I(jint v) { return boxed_int(v); }
inline jobject L(jlong v) { return boxed_long(v); }
inline jobject B(bool v) { return boxed_bool(v); }
inline jobject S(const char* v) { return java_string(v); }
// A value of a table row that may be left out: nothing becomes a null value.
inline jobject I(std::optional<jint> v) { return v ? I(*v) : nullptr; }
inline jobject B(std::optional<bool> v) { return v ? B(*v) : nullptr; }

// Op codes as the host sees them, from the host class's one definition.
enum : jint {
  kStatfs = halvex::FS_OP_STATFS,
  kOpen = halvex::FS_OP_OPEN,
  kCreate = halvex::FS_OP_CREATE,
  kMkdir = halvex::FS_OP_MKDIR,
  kDelete = halvex::FS_OP_DELETE,
  kRename = halvex::FS_OP_RENAME,
  kRelease = halvex::FS_OP_RELEASE,
  kReaddir = halvex::FS_OP_READDIR,
  kGetattr = halvex::FS_OP_GETATTR,
  kUtimens = halvex::FS_OP_UTIMENS,
  kTruncate = halvex::FS_OP_TRUNCATE,
  kSymlink = halvex::FS_OP_SYMLINK,
};

}  // namespace halvex_test
