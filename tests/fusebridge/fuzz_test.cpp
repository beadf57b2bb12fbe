// A host that answers at random: every operation many times on several native threads, then the
// kernel's own requests through a real mount. Whatever the host answers, each operation returns
// a value it may return, stays inside its buffers, leaves its thread detached, and the JNI
// checker stays silent. The seed is printed on failure; HALVEX_FUZZ_SEED replays a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <type_traits>

#include "mount.h"
#include "scripted.h"
#include "slots.h"

using namespace halvex_test;

namespace {

constexpr const char* kFuzz = "com/halvex/testing/FuzzStore";
constexpr long kRequests = 100000;
constexpr int kThreads = 8;
constexpr int kMountRounds = 150;

uint64_t fuzz_seed() {
  const char* text = std::getenv("HALVEX_FUZZ_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : 20261222;
}

// What an operation may return, whatever the host answered.
enum class Rule {
  kMapped,   // 0, a mapped host error, or -ENOENT for a 404 without one
  kRefused,  // 0, -EACCES, or -EIO when the host could not answer (mkdir, symlink)
  kLink,     // 0, -ENOENT or -EIO (readlink)
  kCount,    // an errno value libfuse accepts or at most the size asked for (read, write)
  kZero,     // release
  kRename,   // as kMapped; -EINVAL alone when renameat2's flags came (libfuse 3)
};

bool mapped(int rc) {
  for (int e : {EIO, ETIMEDOUT, EINTR, EISDIR, ENXIO, ENOSPC, EACCES, EEXIST}) {
    if (rc == -e) return true;
  }
  return false;
}

bool may_return(Rule rule, int rc, size_t size) {
  switch (rule) {
    case Rule::kMapped:
    case Rule::kRename:
      return rc == 0 || rc == -ENOENT || mapped(rc);
    case Rule::kRefused:
      return rc == 0 || rc == -EACCES || rc == -EIO;
    case Rule::kLink:
      return rc == 0 || rc == -ENOENT || rc == -EIO;
    case Rule::kCount:
      return rc >= -4095 && (rc < 0 || static_cast<size_t>(rc) <= size);
    case Rule::kZero:
      return rc == 0;
  }
  return false;
}

// Faults seen by the checked operations, from any thread.
struct Findings {
  std::mutex mutex;
  std::vector<std::string> faults;
  std::map<std::string, std::set<int>> results;  // by operation
  long calls = 0;

  void note(const char* op, int rc) {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    results[op].insert(rc);
  }

  void add(const std::string& fault) {
    std::lock_guard<std::mutex> lock(mutex);
    if (faults.size() < 20) faults.push_back(fault);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    faults.clear();
    results.clear();
    calls = 0;
  }
};
Findings findings;

// The bridge's own table, which the checked operations call.
struct fuse_operations original = halvex_oper;

template <typename... Rest>
const char* first(const char* path, Rest...) {
  return path;
}

// Operation names for the findings.
namespace label {
constexpr char getattr[] = "getattr";
constexpr char statfs[] = "statfs";
constexpr char utimens[] = "utimens";
constexpr char truncate[] = "truncate";
constexpr char mkdir[] = "mkdir";
constexpr char unlink[] = "unlink";
constexpr char rmdir[] = "rmdir";
constexpr char rename[] = "rename";
constexpr char symlink[] = "symlink";
constexpr char readdir[] = "readdir";
constexpr char readlink[] = "readlink";
constexpr char open[] = "open";
constexpr char create[] = "create";
constexpr char read[] = "read";
constexpr char write[] = "write";
constexpr char release[] = "release";
}  // namespace label

// True when a component of `path` is longer than a name may be (255 bytes).
bool long_component(const char* path) {
  size_t length = 0;
  for (const char* p = path; *p != '\0'; ++p) {
    length = *p == '/' ? 0 : length + 1;
    if (length > 255) return true;
  }
  return false;
}

// Whether a request names an entry with a component over 255 bytes (every path it carries; of a
// symlink, the link alone: its target is text, not a name). The kernel passes such names on
// where a symbolic link's target holds one, and the bridge refuses them with ENAMETOOLONG before
// the host is asked. Read, write and release get the path of an open file and do not look at it.
template <Rule R, const char* Name, typename... Args>
bool names_too_long(Args... args) {
  if constexpr (R == Rule::kCount || R == Rule::kZero) return false;
  bool found = false;
  int index = 0;
  auto check = [&](auto arg) {
    if constexpr (std::is_same_v<decltype(arg), const char*>) {
      const bool link_text = Name == label::symlink && index == 0;
      found = found || (!link_text && long_component(arg));
    }
    ++index;
  };
  (check(args), ...);
  return found;
}

// An operation of the bridge's table wrapped in the checks that hold after every call.
template <auto Slot, Rule R, const char* Name>
struct Checked;

template <typename... Args, int (*fuse_operations::*Slot)(Args...), Rule R, const char* Name>
struct Checked<Slot, R, Name> {
  static int run(Args... args) {
    const int rc = (original.*Slot)(args...);
    size_t size = 0;
    if constexpr (R == Rule::kCount) size = std::get<2>(std::tie(args...));
    bool allowed = names_too_long<R, Name>(args...) ? rc == -ENAMETOOLONG : may_return(R, rc, size);
    if constexpr (R == Rule::kRename && sizeof...(Args) == 3) {
      if (std::get<2>(std::tie(args...)) != 0) allowed = rc == -EINVAL;
    }
    void* env = nullptr;
    // A worker-mode thread stays attached until it ends.
    const bool detached = worker_mode() || vm()->GetEnv(&env, JNI_VERSION_1_6) == JNI_EDETACHED;
    findings.note(Name, rc);
    if (!allowed || !detached) {
      findings.add(std::string(Name) + "(" + first(args...) + ") returned " + std::to_string(rc) +
                   (detached ? "" : " and left its thread attached"));
    }
    return rc;
  }
};

// The bridge's table with every operation that asks the host checked.
struct fuse_operations checked_operations() {
  using O = fuse_operations;
  struct fuse_operations t = original;
  t.getattr = Checked<&O::getattr, Rule::kMapped, label::getattr>::run;
  t.statfs = Checked<&O::statfs, Rule::kMapped, label::statfs>::run;
  t.utimens = Checked<&O::utimens, Rule::kMapped, label::utimens>::run;
  t.truncate = Checked<&O::truncate, Rule::kMapped, label::truncate>::run;
  t.mkdir = Checked<&O::mkdir, Rule::kRefused, label::mkdir>::run;
  t.unlink = Checked<&O::unlink, Rule::kMapped, label::unlink>::run;
  t.rmdir = Checked<&O::rmdir, Rule::kMapped, label::rmdir>::run;
  t.rename = Checked<&O::rename, Rule::kRename, label::rename>::run;
  t.symlink = Checked<&O::symlink, Rule::kRefused, label::symlink>::run;
  t.readdir = Checked<&O::readdir, Rule::kMapped, label::readdir>::run;
  t.readlink = Checked<&O::readlink, Rule::kLink, label::readlink>::run;
  t.open = Checked<&O::open, Rule::kMapped, label::open>::run;
  t.create = Checked<&O::create, Rule::kMapped, label::create>::run;
  t.read = Checked<&O::read, Rule::kCount, label::read>::run;
  t.write = Checked<&O::write, Rule::kCount, label::write>::run;
  t.release = Checked<&O::release, Rule::kZero, label::release>::run;
  return t;
}

const struct fuse_operations checked = checked_operations();

// ---- requests made by the test ----

// splitmix64: a small generator whose every draw depends on the seed and the request alone.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// A path holding the request number, so that the store draws its answer from it, and a name of
// random bytes: UTF-8 of every length, lone and truncated bytes, overlong forms.
std::string request_path(long number, Rng& rng) {
  static const char* const kPieces[] = {
      "a",    "Z",    ".",    " ",        "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80",
      "\x80", "\xe9", "\xff", "\xe6\x97", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  std::string path = "/" + std::to_string(number) + "/";
  for (size_t n = rng.below(6); n > 0; --n) path += kPieces[rng.below(std::size(kPieces))];
  return path;
}

// Buffers get guard bytes behind the size the operation was given.
constexpr char kGuard = 0x5a;
constexpr size_t kGuardBytes = 16;

bool guarded(const std::vector<char>& buf, size_t from) {
  for (size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != kGuard) return false;
  }
  return true;
}

// One request of a random operation; what was wrong beyond the checks of the table, or "".
std::string fuzz_request(long number, uint64_t seed, jobject handle) {
  Rng rng{seed ^ (static_cast<uint64_t>(number) * 0xD1B54A32D192ED03ULL)};
  const std::string path = request_path(number, rng);
  const std::string other = request_path(number, rng);
  struct fuse_file_info fi {};
  fi.flags = static_cast<int>(rng.below(4));
  fi.fh = rng.below(2) ? reinterpret_cast<uint64_t>(handle) : 0;
  const size_t size = 1 + rng.below(300);
  std::vector<char> buf(size + kGuardBytes, kGuard);
  switch (rng.below(16)) {
    case 0: {
      struct stat st;
      call_slot(checked.getattr, path.c_str(), &st);
      return "";
    }
    case 1: {
      struct statvfs sv {};
      sv.f_files = 77;
      sv.f_namemax = 88;
      const int rc = checked.statfs(path.c_str(), &sv);
      return sv.f_files == 77 && sv.f_namemax == (rc == 0 ? 255u : 88u)
                 ? ""
                 : "statfs wrote fields it does not own";
    }
    case 2: {
      const struct timespec tv[2] = {
          {static_cast<time_t>(rng.next()), static_cast<long>(rng.below(1000000000))},
          {static_cast<time_t>(rng.next()), static_cast<long>(rng.below(1000000000))}};
      call_slot(checked.utimens, path.c_str(), tv);
      return "";
    }
    case 3:
      call_slot(checked.truncate, path.c_str(), static_cast<off_t>(rng.next() >> 1));
      return "";
    case 4:
      checked.mkdir(path.c_str(), 0755);
      return "";
    case 5:
      checked.unlink(path.c_str());
      return "";
    case 6:
      checked.rmdir(path.c_str());
      return "";
    case 7:
      call_slot(checked.rename, path.c_str(), other.c_str());
      return "";
    case 8:
      checked.symlink(other.c_str(), path.c_str());
      return "";
    case 9: {
      bool null_name = false;
      call_slot(
          checked.readdir, path.c_str(), &null_name,
          [](void* b, const char* name, const struct stat*, off_t, auto...) {
            if (name == nullptr) *static_cast<bool*>(b) = true;
            return 0;
          },
          0, nullptr);
      return null_name ? "readdir offered a null name" : "";
    }
    case 10: {
      const int rc = checked.readlink(path.c_str(), buf.data(), size);
      if (!guarded(buf, size)) return "readlink wrote past its buffer";
      if (rc == 0 && std::memchr(buf.data(), '\0', size) == nullptr) return "readlink left no NUL";
      if (rc != 0 && !guarded(buf, 0)) return "a failed readlink touched the buffer";
      return "";
    }
    case 11:
    case 12: {
      const uint64_t marker = fi.fh;
      const int rc =
          rng.below(2) ? checked.open(path.c_str(), &fi) : checked.create(path.c_str(), 0644, &fi);
      if (rc != 0) return fi.fh == marker ? "" : "a failed open stored a handle";
      if (fi.fh != 0) checked.release(path.c_str(), &fi);  // drops the global reference
      return "";
    }
    case 13: {
      checked.read(path.c_str(), buf.data(), size, number, &fi);
      return guarded(buf, size) ? "" : "read wrote past its buffer";
    }
    case 14:
      checked.write(path.c_str(), buf.data(), size, number, &fi);
      return "";
    default: {
      fi.fh = 0;  // a held handle is released by the open case above
      checked.release(path.c_str(), &fi);
      return "";
    }
  }
}

class Fuzz : public JvmTest {
 protected:
  void TearDown() override {
    halvex_oper = original;
    JvmTest::TearDown();
  }
  const uint64_t seed_ = fuzz_seed();
};

TEST_F(Fuzz, RandomAnswersToEveryOperationOnSeveralThreads) {
  call_static_void(kFuzz, "install", "(JZ)V", static_cast<jlong>(seed_), JNI_TRUE);
  point_bridge_at_vm();
  findings.clear();
  const LocalRef<jstring> name(env_, java_string("fuzzed handle"));
  const GlobalRef<jobject> owned(env_, env_->NewGlobalRef(name.get()));
  jobject handle = owned.get();

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (long n = t; n < kRequests; n += kThreads) {
        const std::string fault = fuzz_request(n, seed_, handle);
        if (!fault.empty()) findings.add(fault + " (request " + std::to_string(n) + ")");
      }
    });
  }
  for (auto& worker : workers) worker.join();

  EXPECT_GE(findings.calls, kRequests);
  // Every operation was reached, and each both succeeded and failed.
  EXPECT_EQ(findings.results.size(), 16u);
  for (const auto& [op, results] : findings.results) {
    EXPECT_GE(*results.rbegin(), 0) << op;
    if (op != "release") {
      EXPECT_LT(*results.begin(), 0) << op;
    }
  }
  EXPECT_EQ(findings.faults, std::vector<std::string>{}) << "seed " << seed_;
  for (const auto& line : take_jni_warnings())
    ADD_FAILURE() << "JNI check: " << line << " (seed " << seed_ << ")";
}

// The kernel's requests, from ordinary tools working on fresh names: each operation is checked
// as above, every thread that reached the host is detached again (in worker mode: once the mount
// has gone), and the mount keeps serving.
bool no_caller_attached() { return call_static_int(kFuzz, "attachedCallers", "()I") == 0; }

// Where the threads of this process wait, for a run that stalled: every thread's native stack
// through gdb, then the VM's own account of its threads (both on stderr, which CTest keeps).
void dump_stacks() {
  const std::string pid = std::to_string(getpid());
  ADD_FAILURE() << "stalled: the stacks of process " << pid << " follow";
  sh("timeout 60 gdb -p " + pid + " -batch -ex 'info threads' -ex 'thread apply all bt' >&2");
  call_static_void(kFuzz, "printThreads", "()V");
}

TEST_F(Fuzz, KernelRequestsThroughARealMount) {
  call_static_void(kFuzz, "install", "(JZ)V", static_cast<jlong>(seed_), JNI_FALSE);
  point_bridge_at_vm();
  findings.clear();
  halvex_oper = checked;
  TempDir dir("halvex-fuzz");
  {
    ScopedMount mount(dir.path());
    ASSERT_TRUE(mount.up());
    const std::string script =
        "cd " + dir.path() + " || exit 9; i=0; while [ $i -lt " + std::to_string(kMountRounds) +
        " ]; do f=f$i; stat $f; ls -la; ls -la $f; cat $f; head -c 100 $f; echo data > $f;"
        " printf xyz >> $f; mkdir d$i; ls d$i; mv $f g$i; ln -s target l$i; readlink l$i;"
        " truncate -s 5000 g$i; touch -d @100 g$i; df .; dd if=/dev/zero of=h$i bs=4096 count=2"
        " seek=1000; cat h$i; rm -f g$i h$i l$i; rmdir d$i; i=$((i+1)); done; exit 0";
    const int rc = sh("timeout 120 sh -c '" + script + "' >/dev/null 2>&1");
    EXPECT_EQ(rc, 0) << "seed " << seed_;
    if (rc == 124) dump_stacks();  // timed out
    EXPECT_FALSE(mount_source(dir.path()).empty()) << "the mount went away";
    EXPECT_EQ(sh("timeout 10 stat '" + dir.path() + "' >/dev/null"), 0);
    if (!worker_mode() && !eventually(no_caller_attached, 5)) dump_stacks();
  }
  // Once the mount is gone its workers have ended, and a worker-mode thread with them.
  if (!eventually(no_caller_attached, 10)) dump_stacks();
  EXPECT_GT(findings.calls, kMountRounds * 10);
  EXPECT_EQ(findings.faults, std::vector<std::string>{}) << "seed " << seed_;
}

}  // namespace
