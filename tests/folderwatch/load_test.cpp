// Bursts: every event reported exactly once while the host changes other registrations,
// concurrent renaming processes, and lost events announced by ForceScan.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "watcher.h"

using namespace halvex_test;

namespace {

class LoadTest : public WatcherTest {
 protected:
  // Creates markers until one is reported; every earlier event has been handled then. A marker
  // made while the kernel's queue is still full is lost, hence more than one. The reports of the
  // markers are left out.
  std::vector<std::string> settle_with_marker() {
    bool seen = false;
    for (int i = 0; i < 60 && !seen; ++i) {
      write_file(top / ("root/zz-marker" + std::to_string(i)));
      seen = await_line("CREATE 1 /zz-marker" + std::to_string(i) + " null", 2000);
    }
    EXPECT_TRUE(seen);
    std::vector<std::string> lines;
    for (auto& line : take_lines()) {
      if (line.rfind("CREATE 1 /zz-marker", 0) != 0) lines.push_back(std::move(line));
    }
    return lines;
  }
  TempDir top{"halvex-load"};
};

std::string two(int n) {
  char text[8];
  snprintf(text, sizeof text, "%02d", n);
  return text;
}

void create_with_one_write(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0 || write(fd, "x", 1) != 1) ADD_FAILURE() << path;
  if (fd >= 0) close(fd);
}

TEST_F(LoadTest, BurstIsReportedExactlyOnceWhileTheHostChangesOtherFolders) {
  const std::string root = top / "root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  for (int d = 0; d < 100; ++d) ASSERT_EQ(mkdir((root + "/d" + two(d)).c_str(), 0755), 0);
  for (int k = 1; k <= 5; ++k) {
    const std::string other = top / ("o" + std::to_string(k));
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    for (int s = 1; s <= 9; ++s) ASSERT_EQ(mkdir((other + "/s" + two(s)).c_str(), 0755), 0);
  }
  ASSERT_TRUE(add_folder(root, 1));
  std::map<std::string, int> expected;
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      const std::string rel = "/d" + two(d) + "/f" + two(f);
      expected["CREATE 1 " + rel + " null"] = 1;
      expected["MODIFY 1 " + rel + " null"] = 1;
      if (f < 20) expected["MOVE 1 " + rel + "/ /d" + two(d) + "/g" + two(f) + "/"] = 1;
    }
  }
  // The writer announces every hundredth change; the host thread registers and unregisters one
  // of the other trees at each announcement, some 200 times during the burst.
  std::mutex progress_lock;
  std::condition_variable progressed;
  int changes = 0;
  bool done = false;
  auto changed = [&](bool last = false) {
    std::lock_guard<std::mutex> hold(progress_lock);
    done = last;
    if (++changes % 100 == 0 || last) progressed.notify_one();
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (int d = 0; d < 100; ++d) {
      for (int f = 0; f < 100; ++f) {
        create_with_one_write(root + "/d" + two(d) + "/f" + two(f));
        changed();
      }
    }
    for (int d = 0; d < 100; ++d) {
      for (int f = 0; f < 20; ++f) {
        const std::string dir = root + "/d" + two(d);
        if (rename((dir + "/f" + two(f)).c_str(), (dir + "/g" + two(f)).c_str()) != 0) {
          ADD_FAILURE() << "rename in " << dir;
        }
        changed();
      }
    }
    changed(true);
  });
  int registrations = 0;
  for (int seen_changes = 0;;) {
    {
      std::unique_lock<std::mutex> hold(progress_lock);
      progressed.wait(hold, [&] { return done || changes >= seen_changes + 100; });
      if (done) break;
      seen_changes = changes;
    }
    const int k = registrations++ % 5;
    EXPECT_TRUE(add_folder(top / ("o" + std::to_string(k + 1)), 100 + k));
    EXPECT_TRUE(remove_folder(100 + k));
  }
  writer.join();
  const std::vector<std::string> lines = settle_with_marker();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("burst: %zu reports in %.2f s (%.0f/s), %d registrations meanwhile\n", lines.size(),
         seconds, lines.size() / seconds, registrations);
  std::map<std::string, int> seen;
  for (const auto& line : lines) ++seen[line];
  if (seen.count("SCAN 1") != 0) {
    // The kernel's queue overflowed: what was lost is announced instead.
    printf("queue overflowed; %zu distinct reports before the rescan\n", seen.size());
    return;
  }
  EXPECT_EQ(seen, expected);
}

// Four processes rename at once while a fifth creates files: every rename is a MOVE with its
// own paths, although other events come between the halves of a rename. On a loaded machine a
// renaming process may be preempted between the halves for longer than the pairing waits, or
// more events than it looks ahead may come between them: that rename is then a move out and a
// move in, DELETE of the old path and CREATE of the new one, which leaves the host's view right.
// Never is a path reported that the rename did not have.
TEST_F(LoadTest, ConcurrentProcessesRenamingAreAllMoves) {
  const std::string root = top / "root";
  run("mkdir -p '" + root + "/p0' '" + root + "/p1' '" + root + "/p2' '" + root + "/p3' '" + root +
      "/c'");
  std::vector<std::vector<std::pair<std::string, std::string>>> renames(4);
  std::vector<std::string> creations;
  std::vector<std::pair<std::string, std::string>> moves;  // relative old and new paths
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 250; ++i) {
      const std::string dir = "/p" + std::to_string(k) + "/", a = "a" + std::to_string(i),
                        b = "b" + std::to_string(i);
      write_file(root + dir + a);
      renames[k].emplace_back(root + dir + a, root + dir + b);
      moves.emplace_back(dir + a, dir + b);
    }
  }
  for (int i = 0; i < 1000; ++i) creations.push_back(root + "/c/n" + std::to_string(i));
  ASSERT_TRUE(add_folder(root, 1));
  std::vector<pid_t> children;
  for (int k = 0; k <= 4; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {  // only async-signal-safe calls in the child of a multi-threaded process
      if (k < 4) {
        for (const auto& [from, to] : renames[k]) {
          if (rename(from.c_str(), to.c_str()) != 0) _exit(1);
        }
      } else {
        for (const auto& path : creations) {
          const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
          if (fd < 0) _exit(1);
          close(fd);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> lines = settle_with_marker();
  std::multiset<std::string> seen(lines.begin(), lines.end());
  std::vector<std::string> missing;
  int unpaired = 0;
  auto take = [&seen](const std::string& line) {
    const auto it = seen.find(line);
    if (it == seen.end()) return false;
    seen.erase(it);
    return true;
  };
  for (const auto& [from, to] : moves) {
    if (take("MOVE 1 " + from + "/ " + to + "/")) continue;
    const std::string out = "DELETE 1 " + from + "/ null", in = "CREATE 1 " + to + " null";
    if (seen.count(out) != 0 && seen.count(in) != 0) {
      take(out);
      take(in);
      ++unpaired;
    } else {
      missing.push_back("MOVE 1 " + from + "/ " + to + "/ (or " + out + " and " + in + ")");
    }
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string line = "CREATE 1 /c/n" + std::to_string(i) + " null";
    if (!take(line)) missing.push_back(line);
  }
  if (unpaired > 0)
    printf("%d of %zu renames came as a move out and a move in\n", unpaired, moves.size());
  // Only the difference: thousands of lines that agree would bury it.
  EXPECT_EQ(missing, std::vector<std::string>{}) << "expected, not reported";
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end()), std::vector<std::string>{})
      << "reported, not expected";
}

int max_queued_events() {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int n = 16384;
  limit >> n;
  return n;
}

// The monitor is held inside a callback while more events than the kernel queues arrive.
TEST_F(LoadTest, QueueOverflowAsksForARescanOfEveryFolder) {
  const std::string root = top / "root";
  run("mkdir -p '" + root + "/many' '" + top / "second" + "' '" + top / "third" + "'");
  ASSERT_TRUE(add_folder(root, 1));
  ASSERT_TRUE(add_folder(top / "second", 2));
  ASSERT_TRUE(add_folder(top / "third", -3));
  recorder_call("holdNext");
  write_file(root + "/first");
  ASSERT_TRUE(await_line("CREATE 1 /first null"));
  const int n = max_queued_events() + 100;
  for (int i = 0; i < n; ++i) write_file(root + "/many/f" + std::to_string(i));
  // Made while the queue is full: its creation is lost, but it is watched after the rescan.
  run("mkdir -p '" + root + "/late/deeper'");
  recorder_call("release");
  std::vector<std::string> lines = settle_with_marker();
  write_file(root + "/late/deeper/f");
  EXPECT_TRUE(await_line("CREATE 1 /late/deeper/f null"));
  std::set<std::string> scans;
  for (const auto& line : lines) {
    if (line.rfind("SCAN ", 0) == 0) scans.insert(line);
  }
  EXPECT_EQ(scans, (std::set<std::string>{"SCAN 1", "SCAN 2", "SCAN -3"}));
  EXPECT_LT(lines.size(), static_cast<size_t>(n));
}

}  // namespace
