// The event handling without a real inotify instance: event sequences fed to the handler over an
// in-memory file system whose watches behave as the kernel's do (one watch per directory, kept
// across its moves). And, on the real kernel, the event order that the move handling relies on.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moves.h"
#include "notify.h"
#include "tree.h"

using namespace folderwatch;

namespace {

// Directories only; each is known by its inode, each descriptor is an eventfd of its own so that
// Fd closes it as any other.
class FakeKernel final : public Kernel {
 public:
  FakeKernel() { dirs_[kRoot]; }

  void mkdir(const std::string& path) {
    const auto [parent, name] = split(path);
    dirs_[*lookup(parent)][name] = next_ino_;
    dirs_[next_ino_++];
  }
  void rename(const std::string& from, const std::string& to) {
    const auto [from_parent, from_name] = split(from);
    const auto [to_parent, to_name] = split(to);
    const ino_t ino = dirs_[*lookup(from_parent)][from_name];
    dirs_[*lookup(from_parent)].erase(from_name);
    dirs_[*lookup(to_parent)][to_name] = ino;
  }
  void rmdir(const std::string& path) {
    const auto [parent, name] = split(path);
    dirs_[*lookup(parent)].erase(name);
  }
  int wd(const std::string& path) const { return watches_.at(*lookup(path)); }
  size_t watch_count() const { return watches_.size(); }

  Fd open_dir(const std::string& path) override { return open(lookup(path)); }
  Fd open_child(int dir, const std::string& name) override {
    const auto& entries = dirs_.at(open_.at(dir));
    const auto it = entries.find(name);
    return open(it != entries.end() ? std::optional<ino_t>(it->second) : std::nullopt);
  }
  std::optional<DirId> identify(int dir) override { return DirId{1, open_.at(dir)}; }
  std::vector<std::string> subdirs(int dir) override {
    std::vector<std::string> names;
    for (const auto& entry : dirs_.at(open_.at(dir))) names.push_back(entry.first);
    return names;
  }
  int add_watch(int dir) override {
    const auto [it, added] = watches_.emplace(open_.at(dir), next_wd_);
    if (added) ++next_wd_;
    return it->second;
  }
  void remove_watch(int wd) override {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->second == wd) return void(watches_.erase(it));
    }
  }
  bool is_dir(const std::string& path) override { return lookup(path).has_value(); }

 private:
  static constexpr ino_t kRoot = 1;

  static std::pair<std::string, std::string> split(const std::string& path) {
    const size_t cut = path.rfind('/');
    return {path.substr(0, cut), path.substr(cut + 1)};
  }
  std::optional<ino_t> lookup(const std::string& path) const {
    ino_t at = kRoot;
    for (size_t start = 1; start < path.size();) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const auto& entries = dirs_.at(at);
      const auto it = entries.find(path.substr(start, end - start));
      if (it == entries.end()) {
        errno = ENOENT;
        return std::nullopt;
      }
      at = it->second;
      start = end + 1;
    }
    return at;
  }
  Fd open(std::optional<ino_t> ino) {
    if (!ino) {
      errno = ENOENT;
      return Fd();
    }
    Fd fd(eventfd(0, EFD_CLOEXEC));
    open_[fd.get()] = *ino;
    return fd;
  }

  std::map<ino_t, std::map<std::string, ino_t>> dirs_;
  std::map<int, ino_t> open_;
  std::map<ino_t, int> watches_;
  ino_t next_ino_ = 2;
  int next_wd_ = 1;
};

std::string describe(const Report& r) {
  switch (r.kind) {
    case Kind::Scan:
      return "SCAN " + std::to_string(r.id);
    case Kind::ScanPath:
      return "SCAN " + std::to_string(r.id) + " " + r.path;
    case Kind::Event:
      break;
  }
  static const char* const kOps[] = {"CREATE", "DELETE", "MODIFY", "MOVE"};
  return std::string(kOps[r.operation]) + " " + std::to_string(r.id) + " " + r.path + " " +
         r.new_path.value_or("null");
}

// A folder 7 at /w holding /w/a/b, watched over the fake kernel.
class MovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = std::make_unique<FakeKernel>();
    fs = fake.get();
    s.kernel = std::move(fake);
    for (const char* dir : {"/w", "/w/a", "/w/a/b", "/away"}) fs->mkdir(dir);
    add(7, "/w");
  }
  void add(int64_t id, const std::string& root) {
    Reports unused;
    s.folders[id] = Folder{root};
    ASSERT_TRUE(watch_folder(s, s.folders[id], unused));
  }
  Event at(const std::string& dir, uint32_t mask, const std::string& name = "",
           uint32_t cookie = 0) const {
    return {fs->wd(dir), mask, cookie, name};
  }
  // Handles the events as the monitor does, each with the ones behind it in view.
  std::vector<std::string> feed(std::deque<Event> events) {
    Reports out;
    while (!events.empty()) handle_front(s, events, out);
    std::vector<std::string> lines;
    for (const Report& r : out) lines.push_back(describe(r));
    return lines;
  }

  State s;
  FakeKernel* fs = nullptr;
};

using Lines = std::vector<std::string>;

TEST_F(MovesTest, MovePairMovesTheNodeAndItsSubtree) {
  const int b = fs->wd("/w/a/b");
  fs->rename("/w/a", "/w/c");
  EXPECT_EQ(feed({at("/w", IN_MOVED_FROM | IN_ISDIR, "a", 5),
                  at("/w", IN_MOVED_TO | IN_ISDIR, "c", 5), at("/w/c", IN_MOVE_SELF)}),
            (Lines{"MOVE 7 /a/ /c/"}));
  EXPECT_EQ(path_of(s, b), "/w/c/b");
  EXPECT_EQ(feed({at("/w/c/b", IN_CREATE, "f")}), (Lines{"CREATE 7 /c/b/f null"}));
  EXPECT_EQ(fs->watch_count(), 3u);  // the move kept every watch
}

// The directory moved on before its first move was handled, so it stands at neither end of it:
// its IN_MOVE_SELF, queued right behind the move, says that it is the one that moved.
TEST_F(MovesTest, DirectoryThatMovedOnIsToldByItsMoveSelf) {
  const int b = fs->wd("/w/a/b");
  fs->rename("/w/a", "/w/c");
  fs->rename("/w/c", "/w/d");
  EXPECT_EQ(
      feed({at("/w", IN_MOVED_FROM | IN_ISDIR, "a", 5), at("/w", IN_MOVED_TO | IN_ISDIR, "c", 5),
            at("/w/d", IN_MOVE_SELF), at("/w", IN_MOVED_FROM | IN_ISDIR, "c", 6),
            at("/w", IN_MOVED_TO | IN_ISDIR, "d", 6), at("/w/d", IN_MOVE_SELF)}),
      (Lines{"MOVE 7 /a/ /c/", "MOVE 7 /c/ /d/"}));
  EXPECT_EQ(path_of(s, b), "/w/d/b");
  EXPECT_EQ(fs->watch_count(), 3u);
}

TEST_F(MovesTest, MovedFromWithoutPartnerIsADeletionAndItsWatchesGo) {
  const int a = fs->wd("/w/a");
  fs->rename("/w/a", "/away/a");
  EXPECT_EQ(feed({at("/w", IN_MOVED_FROM | IN_ISDIR, "a", 5), at("/w", IN_CREATE, "x")}),
            (Lines{"DELETE 7 /a/ null", "CREATE 7 /x null"}));
  EXPECT_EQ(s.nodes.count(a), 0u);
  EXPECT_EQ(s.nodes.size(), 1u);  // /w alone
  EXPECT_EQ(fs->watch_count(), 1u);
}

TEST_F(MovesTest, MovedToWithoutPartnerIsACreationAndItsTreeIsWatched) {
  fs->mkdir("/away/n");
  fs->mkdir("/away/n/m");
  fs->rename("/away/n", "/w/n");
  EXPECT_EQ(feed({at("/w", IN_MOVED_TO | IN_ISDIR, "n", 9)}), (Lines{"CREATE 7 /n null"}));
  EXPECT_EQ(feed({at("/w/n/m", IN_CREATE, "f")}), (Lines{"CREATE 7 /n/m/f null"}));
}

TEST_F(MovesTest, OverflowChecksTheTreeAgainstTheDiskAndRescansEveryFolder) {
  const int a = fs->wd("/w/a");
  fs->rename("/w/a", "/away/a");
  fs->mkdir("/w/d");
  EXPECT_EQ(feed({{-1, IN_Q_OVERFLOW, 0, ""}}), (Lines{"SCAN 7"}));
  EXPECT_EQ(s.nodes.count(a), 0u);
  EXPECT_EQ(feed({at("/w/d", IN_CREATE, "f")}), (Lines{"CREATE 7 /d/f null"}));
}

// The kernel dropped the watch of /w/a, which heads folder 8: folder 8 hears of its root's
// deletion and goes silent, and the whole subtree's nodes go.
TEST_F(MovesTest, IgnoredSubtreeGoesAndARootInItIsAnnounced) {
  add(8, "/w/a");
  const int a = fs->wd("/w/a");
  const int b = fs->wd("/w/a/b");
  fs->rmdir("/w/a");
  EXPECT_EQ(feed({{a, IN_IGNORED, 0, ""}}), (Lines{"DELETE 8  null", "SCAN 8"}));
  EXPECT_EQ(s.nodes.count(a) + s.nodes.count(b), 0u);
  EXPECT_TRUE(s.folders.at(8).gone);
  EXPECT_EQ(feed({at("/w", IN_CREATE, "x")}), (Lines{"CREATE 7 /x null"}));
}

// The premise of the directory-move handling, on the real kernel: a moved directory's
// IN_MOVE_SELF is queued right behind the move's IN_MOVED_FROM and IN_MOVED_TO, with nothing
// between them, even while another thread keeps changing the same directory.
TEST(KernelOrder, MoveSelfFollowsTheMovePairDirectly) {
  char base[] = "/tmp/folderwatch-order-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string dir = base;
  ASSERT_EQ(::mkdir((dir + "/x").c_str(), 0755), 0);
  Fd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const int parent = inotify_add_watch(fd.get(), dir.c_str(), kMask);
  const int moved = inotify_add_watch(fd.get(), (dir + "/x").c_str(), kMask);
  ASSERT_GE(parent, 0);
  ASSERT_GE(moved, 0);
  std::atomic<bool> done{false};
  std::thread noise([&] {
    for (int i = 0; !done.load() && i < 3000; ++i) {
      const std::string file = dir + "/f" + std::to_string(i % 8);
      if (FILE* f = fopen(file.c_str(), "w")) fclose(f);
      unlink(file.c_str());
    }
  });
  constexpr int kMoves = 200;
  for (int i = 0; i < kMoves; ++i) {
    const std::string from = dir + (i % 2 == 0 ? "/x" : "/y");
    const std::string to = dir + (i % 2 == 0 ? "/y" : "/x");
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
  }
  done.store(true);
  noise.join();
  std::vector<inotify_event> events;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      events.push_back(*e);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ASSERT_FALSE(!events.empty() && (events.back().mask & IN_Q_OVERFLOW)) << "the queue overflowed";
  int moves = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if ((events[i].mask & IN_MOVED_FROM) == 0) continue;
    ++moves;
    ASSERT_LT(i + 2, events.size());
    EXPECT_EQ(events[i].wd, parent);
    EXPECT_TRUE(events[i + 1].mask & IN_MOVED_TO) << "after move " << moves;
    EXPECT_EQ(events[i + 1].cookie, events[i].cookie);
    EXPECT_TRUE(events[i + 2].mask & IN_MOVE_SELF) << "after move " << moves;
    EXPECT_EQ(events[i + 2].wd, moved);
  }
  EXPECT_EQ(moves, kMoves);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
