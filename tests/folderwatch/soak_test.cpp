// A model-checked soak: worker processes change two registered folders and an unwatched
// sibling at random while a host model (ModelFolderListener) applies the reports alone; once
// all is quiet, model and disk must be equal. Each run is seeded and replayable.
//
//   HALVEX_SOAK_SEED      first seed (default 1)
//   HALVEX_SOAK_RUNS      seeds run, one after another (default 3, a few seconds in all)
//   HALVEX_SOAK_SECONDS   how long the workers change the tree per seed (default 1)
//   HALVEX_SOAK_MINUTES   when set, runs seeds from the first one on until this much time is spent
//   HALVEX_SOAK_WORKERS   worker processes (default 4)
//   HALVEX_SOAK_FORM      "narrow" (default): the host model rescans only the subtree that a
//                         narrow rescan request names; "whole": it rescans the whole folder
//   HALVEX_SOAK_OVERFLOW  when 1, the kernel queue is made small for the one instance and the
//                         host stalls now and then, so that events are lost and rescans happen;
//                         otherwise the instance gets the usual queue, whatever the system's is
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "queue_limit.h"
#include "watcher.h"

using namespace halvex_test;

namespace {

const char* const kModel = "com/halvex/testing/ModelFolderListener";

long env_number(const char* name, long fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != 0 ? strtol(text, nullptr, 10) : fallback;
}

// ---- The workers: forked from a process with running VM threads, so only system calls and
// buffers on the stack from here on. ----

struct Rng {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

constexpr size_t kPathMax = 512;

void append(char* to, const char* text) { strcat(to, text); }

// A random path below `base`: one to three directory levels from a small set of names, so that
// workers meet on the same entries, and a file name at the end when `file` is set.
void pick(Rng& rng, const char* base, bool file, char* out) {
  static const char* const kDirs[] = {"a", "b", "c", "d"};
  static const char* const kFiles[] = {"x", "y", "z"};
  out[0] = 0;
  append(out, base);
  const int levels = 1 + rng.below(3) - (file ? 1 : 0);
  for (int i = 0; i < levels; ++i) {
    append(out, "/");
    append(out, kDirs[rng.below(4)]);
  }
  if (file) {
    append(out, "/");
    append(out, kFiles[rng.below(3)]);
  }
}

void write_to(const char* path, int flags) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return;
  if (write(fd, "data\n", 5) < 0) {
  }
  close(fd);
}

void remove_tree(const char* path) {
  if (unlink(path) == 0 || errno != EISDIR) {
    rmdir(path);
    if (errno != ENOTEMPTY && errno != EEXIST) return;
  }
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const dirent64*>(buffer + at);
      at += ent->d_reclen;
      if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
      char child[kPathMax];
      child[0] = 0;
      if (strlen(path) + strlen(ent->d_name) + 2 > kPathMax) continue;
      append(child, path);
      append(child, "/");
      append(child, ent->d_name);
      remove_tree(child);
    }
  }
  close(fd);
  rmdir(path);
}

void mkdir_p(const char* path) {
  char prefix[kPathMax];
  for (size_t i = 1; path[i] != 0; ++i) {
    if (path[i] != '/') continue;
    memcpy(prefix, path, i);
    prefix[i] = 0;
    mkdir(prefix, 0755);
  }
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One worker's random changes of the trees $top/W and $top/B (registered) and $top/U.
[[noreturn]] void work(const char* w, const char* b, const char* u, uint64_t seed, double seconds) {
  Rng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  char p[kPathMax], q[kPathMax];
  const double end = now() + seconds;
  while (now() < end) {
    const char* home = rng.below(4) == 0 ? b : w;
    switch (rng.below(12)) {
      case 0:
      case 1:  // create and write
        pick(rng, home, true, p);
        write_to(p, O_CREAT | O_TRUNC);
        break;
      case 2:  // append
        pick(rng, home, true, p);
        write_to(p, O_APPEND);
        break;
      case 3:  // mkdir
        pick(rng, home, false, p);
        mkdir(p, 0755);
        break;
      case 4:  // mkdir -p of a few levels with a file at the bottom
        pick(rng, home, true, p);
        mkdir_p(p);
        write_to(p, O_CREAT);
        break;
      case 5:  // rename a file or a directory
        pick(rng, home, rng.below(2) == 0, p);
        pick(rng, home, rng.below(2) == 0, q);
        rename(p, q);
        break;
      case 6:  // rename a directory over an existing empty one
        pick(rng, home, false, p);
        pick(rng, home, false, q);
        mkdir(q, 0755);
        rename(p, q);
        break;
      case 7:  // out to the unwatched sibling and back, maybe under another name or folder
        pick(rng, home, rng.below(2) == 0, p);
        pick(rng, u, false, q);
        mkdir_p(q);
        if (rename(p, q) == 0) {
          pick(rng, rng.below(3) == 0 ? b : w, false, p);
          rename(q, p);
        }
        break;
      case 8:  // between the two folders
        pick(rng, home, rng.below(2) == 0, p);
        pick(rng, home == w ? b : w, false, q);
        rename(p, q);
        break;
      case 9:  // delete a file
        pick(rng, home, true, p);
        unlink(p);
        break;
      case 10:  // delete a subtree
        pick(rng, home, false, p);
        remove_tree(p);
        break;
      default:  // a deeper file
        pick(rng, home, true, p);
        write_to(p, O_CREAT);
        break;
    }
  }
  _exit(0);
}

// ---- The test ----

class SoakTest : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    setenv("HALVEX_WATCH_COUNTS", "1", 1);  // the rescans by cause, said when the monitor ends
    call_static_void(kModel, "install", "()V");
    {
      // The limit is taken when the instance is made: set around init only.
      QueueLimit queue(overflow ? 500 : 16384);
      ASSERT_TRUE(watcher_init());
    }
    if (overflow) call_static_void(kModel, "setStall", "(II)V", 3000, 200);
    call_static_void(kModel, "setNarrow", "(Z)V", narrow ? JNI_TRUE : JNI_FALSE);
  }
  void TearDown() override {
    EXPECT_TRUE(watcher_shutdown());
    JvmTest::TearDown();
  }

  long count(const char* method) {
    return static_cast<long>(call_static_long(kModel, method, "()J"));
  }

  void track(jlong id, const std::string& root) {
    const LocalRef<jstring> text(env(), java_string(root.c_str()));
    call_static_void(kModel, "track", "(JLjava/lang/String;)V", id, text.get());
  }

  std::string diff(jlong id) {
    const LocalRef<jstring> text(env(), static_cast<jstring>(call_static_object(
                                            kModel, "diff", "(J)Ljava/lang/String;", id)));
    return utf_chars(text.get());
  }

  bool await_create(jlong id, const std::string& path, int timeout_ms) {
    const LocalRef<jstring> text(env(), java_string(path.c_str()));
    return call_static_bool(kModel, "awaitCreate", "(JLjava/lang/String;J)Z", id, text.get(),
                            static_cast<jlong>(timeout_ms));
  }

  // Changes the trees at random with kWorkers processes for `seconds`, then checks the model.
  bool soak(uint64_t seed, double seconds) {
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (replay: HALVEX_SOAK_SEED=" + std::to_string(seed) + " HALVEX_SOAK_RUNS=1)");
    TempDir top("halvex-soak");
    const std::string w = top / "W", b = top / "B", u = top / "U";
    run("mkdir '" + w + "' '" + b + "' '" + u + "'");
    EXPECT_TRUE(add_folder(w, 1));
    EXPECT_TRUE(add_folder(b, 2));
    track(1, w);
    track(2, b);
    const long reports_before = count("reports");
    std::vector<pid_t> children;
    const long workers = env_number("HALVEX_SOAK_WORKERS", 4);
    for (long k = 0; k < workers; ++k) {
      const pid_t pid = fork();
      if (pid < 0) return false;
      if (pid == 0)
        work(w.c_str(), b.c_str(), u.c_str(), seed * 16 + static_cast<uint64_t>(k), seconds);
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Quiet once a marker made after the last change is reported; a marker made while the
    // queue is full is lost, hence more than one.
    bool quiet = false;
    for (int i = 0; i < 60 && !quiet; ++i) {
      const std::string marker = "/zz-marker" + std::to_string(i);
      write_file(w + marker);
      quiet = await_create(1, marker, 2000);
    }
    EXPECT_TRUE(quiet);
    const long reports = count("reports") - reports_before;
    total_reports += reports;
    const std::string first = diff(1), second = diff(2);
    EXPECT_EQ(first, "") << "folder 1 after " << reports << " reports";
    EXPECT_EQ(second, "") << "folder 2 after " << reports << " reports";
    EXPECT_TRUE(remove_folder(1));
    EXPECT_TRUE(remove_folder(2));
    return first.empty() && second.empty();
  }

  const bool overflow = env_number("HALVEX_SOAK_OVERFLOW", 0) == 1;
  const bool narrow =
      getenv("HALVEX_SOAK_FORM") == nullptr || strcmp(getenv("HALVEX_SOAK_FORM"), "whole") != 0;
  long total_reports = 0;
};

TEST_F(SoakTest, ModelAppliesTheReportsToTheSameTree) {
  const uint64_t first = static_cast<uint64_t>(env_number("HALVEX_SOAK_SEED", 1));
  const double seconds = static_cast<double>(env_number("HALVEX_SOAK_SECONDS", 1));
  const long minutes = env_number("HALVEX_SOAK_MINUTES", 0);
  const long runs = minutes > 0 ? LONG_MAX : env_number("HALVEX_SOAK_RUNS", 3);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::minutes(minutes);
  long done = 0, diverged = 0;
  for (uint64_t seed = first; done < runs; ++seed, ++done) {
    if (minutes > 0 && std::chrono::steady_clock::now() >= until) break;
    diverged += soak(seed, seconds) ? 0 : 1;
    if (HasFatalFailure()) break;
  }
  const double spent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long scans = count("scans"), walked = count("walked");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(watcher_shutdown());
  std::string causes = testing::internal::GetCapturedStderr();
  const size_t at = causes.find("rescans by cause: ");
  causes = at == std::string::npos ? "none said" : causes.substr(at + 18);
  if (!causes.empty() && causes.back() == '\n') causes.pop_back();
  printf(
      "soak: %ld seeds from %llu, %ld diverged, %ld reports (%ld rescans, %ld entries walked by "
      "them, %s form) in %.0f s%s\nsoak: rescans by cause: %s\n",
      done, static_cast<unsigned long long>(first), diverged, total_reports, scans, walked,
      narrow ? "narrow" : "whole", spent, overflow ? ", overflow injected" : "", causes.c_str());
}

}  // namespace
