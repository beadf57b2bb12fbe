// What real tools rely on beyond plain reads and writes: one time changed at a time, inode
// numbers that last, and the length limit of names.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "mounted.h"

using namespace halvex_test;

namespace {

// Every path is a writable directory with known times, so every touch reaches utimens.
class SingleTimes : public Scripted<ShellMount> {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    answer(kGetattr, {{"status", I(200)},
                      {"type", I(1)},
                      {"writable", B(true)},
                      {"last_accessed", L(111000)},
                      {"last_modified", L(222000)}});
    answer(kUtimens, {{"status", I(200)}});
    mount();
  }
};

TEST_F(SingleTimes, TouchSendsBothTimesWithTheOtherKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"touch -a -d @1000 $M/a",
       "FSCallback(11, /a, {last_accessed=Long:1000000, last_modified=Long:222000})"},
      {"touch -m -d @2000.5 $M/m",
       "FSCallback(11, /m, {last_accessed=Long:111000, last_modified=Long:2000500})"},
      {"touch -d @3000 $M/b",
       "FSCallback(11, /b, {last_accessed=Long:3000000, last_modified=Long:3000000})"},
      {"touch -a $M/an",
       "FSCallback(11, /an, {last_accessed=Long:now, last_modified=Long:222000})"},
      {"touch -m $M/mn",
       "FSCallback(11, /mn, {last_accessed=Long:111000, last_modified=Long:now})"},
      {"touch $M/bn", "FSCallback(11, /bn, {last_accessed=Long:now, last_modified=Long:now})"},
  };
  for (const auto& [command, expected] : cases) {
    take_calls();
    const long long before = now_ms();
    EXPECT_EQ(script(command), 0) << command;
    const long long after = now_ms();
    std::vector<std::string> updates;
    for (const std::string& call : take_calls()) {
      if (call.rfind("FSCallback(11,", 0) == 0) updates.push_back(with_now(call, before, after));
    }
    EXPECT_EQ(updates, std::vector<std::string>{expected}) << command;
  }
}

// The requests the kernel makes of a plain file, whichever libfuse serves the mount.
class Requests : public Scripted<ShellMount> {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    answer(kGetattr, {{"status", I(200)}, {"type", I(0)}, {"writable", B(true)}, {"size", L(0)}});
    answer(kOpen, {{"status", I(200)}, {"handle", S("h")}});
    answer(kTruncate, {{"status", I(200)}});
    answer(kRelease, {{"status", I(200)}});
    answer("WriteFileData",
           {{"status", I(200)}, {"bytesWritten", I(worker_mode() ? 16384 : 4096)}});
    mount();
  }

  // The recorded calls of `method` made by `command`.
  std::vector<std::string> calls_of(const std::string& command, const std::string& method) {
    take_calls();
    EXPECT_EQ(script(command), 0) << command;
    std::vector<std::string> found;
    for (const std::string& call : take_calls()) {
      if (call.rfind(method, 0) == 0) found.push_back(call);
    }
    return found;
  }
};

// Writes arrive one page each, or with big writes in one piece, and an open that truncates is told
// to the host as a truncate of its own: the open's access mode alone would not say so.
TEST_F(Requests, WriteSizesAndTruncationAsItsOwnRequest) {
  const std::vector<std::string> writes = calls_of(
      "dd if=/dev/zero of=$M/f bs=16384 count=1 conv=notrunc status=none", "WriteFileData");
  const std::vector<std::string> expected =
      worker_mode() ? std::vector<std::string>{"WriteFileData(#1, byte[16384], 16384, 0)"}
                    : std::vector<std::string>{"WriteFileData(#1, byte[4096], 4096, 0)",
                                               "WriteFileData(#1, byte[4096], 4096, 4096)",
                                               "WriteFileData(#1, byte[4096], 4096, 8192)",
                                               "WriteFileData(#1, byte[4096], 4096, 12288)"};
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(calls_of(": > $M/f", "FSCallback(12,"),
            std::vector<std::string>{"FSCallback(12, /f, {size=Long:0})"});
}

// A file the kernel knows but the host no longer has (deleted behind the mount's back): the
// host's 404 without an error code is "no such file" to the program that opens it.
TEST_F(Requests, OpenOfAFileTheHostNoLongerHasIsNotFound) {
  ASSERT_EQ(script("test -f $M/gone"), 0);
  answer(kOpen, {{"status", I(404)}});
  EXPECT_EQ(output("cat $M/gone 2>&1 >/dev/null; echo $?"),
            "cat: " + at("gone") + ": No such file or directory\n1\n");
}

// Requests that wait in the host for one another: a worker is started whenever all are busy, so
// as many reach the host at once as the kernel sends (libfuse 3.12 and later would stop at 10).
class Gathering : public ShellMount {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    call_static_void(kStore, "install", "(I)V", 1);
    halvexfs_ctx.jvm = vm();
    mount();
  }

  // Stats `count` files at once, each waiting in the host for all the others (each in a
  // directory of its own: lookups in one directory may be serialised by the kernel); how many
  // were in the host at once.
  int most_at_once(int count) {
    call_static_void(kStore, "install", "(I)V", count);
    EXPECT_EQ(script("for i in $(seq " + std::to_string(count) +
                     "); do stat $M/d$i/gather >/dev/null & pids=\"$pids $!\"; done;"
                     " for p in $pids; do wait $p; done"),
              0);
    return call_static_int(kStore, "most", "()I");
  }
  static constexpr const char* kStore = "com/halvex/testing/GatheringStore";
};

TEST_F(Gathering, AsManyRequestsAtOnceAsTheKernelSends) { EXPECT_EQ(most_at_once(16), 16); }

// Every request in the host holds a worker of its own. With the system's stack of 8 MiB for
// each, some 450 fill the address space of a 32-bit process and libfuse can start no more
// ("fuse: error creating thread"); the requests beyond them wait.
TEST_F(Gathering, SixHundredRequestsAtOnceEachGetAWorker) { EXPECT_EQ(most_at_once(600), 600); }

// The stack of the libfuse worker that served the latest statfs.
std::atomic<size_t> statfs_worker_stack{0};
const auto bridge_statfs = halvex_oper.statfs;

int statfs_noting_the_stack(const char* path, struct statvfs* sv) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  statfs_worker_stack = size;
  return bridge_statfs(path, sv);
}

// Workers get a stack that a 32-bit process can give hundreds of, unless the host's environment
// names a size for libfuse; the host's own variable is left as it was.
class WorkerStacks : public Scripted<ShellMount> {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    answer(kGetattr, {{"status", I(200)}, {"type", I(1)}, {"writable", B(true)}});
    answer(kStatfs, {{"status", I(200)}, {"size", L(100)}, {"kbLeft", L(50)}});
    if (const char* own = std::getenv(kVariable)) saved_ = own;
    halvex_oper.statfs = statfs_noting_the_stack;
  }
  void TearDown() override {
    ShellMount::TearDown();
    halvex_oper.statfs = bridge_statfs;
    if (saved_) {
      setenv(kVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }
  size_t stack_of_a_worker() {
    statfs_worker_stack = 0;
    EXPECT_EQ(script("stat -f $M >/dev/null"), 0);
    return statfs_worker_stack;
  }
  static constexpr const char* kVariable = "FUSE_THREAD_STACK";
  std::optional<std::string> saved_;
};

// glibc may give a new thread a stack it kept from an ended one, of up to four times the size
// asked for.
bool stack_as_asked(size_t stack, size_t asked) { return stack >= asked && stack < 4 * asked; }

TEST_F(WorkerStacks, TheBridgesSizeUnlessTheHostNamesOne) {
  unsetenv(kVariable);
  mount();
  EXPECT_PRED2(stack_as_asked, stack_of_a_worker(), sizeof(void*) == 4 ? 320u << 10 : 1u << 20);
  unmount();
  // Larger than the bridge's size, and too small to be given a kept stack of 8 MiB.
  setenv(kVariable, "1572864", 1);
  mount();
  EXPECT_PRED2(stack_as_asked, stack_of_a_worker(), 1572864u);
  EXPECT_STREQ(std::getenv(kVariable), "1572864");
}

using Tools = MemoryMount;

TEST_F(Tools, InodeNumbersSurviveDroppedCaches) {
  ASSERT_EQ(script("mkdir -p $M/d/e; echo x > $M/d/f; ln -s f $M/d/l"), 0);
  const std::string numbers = "stat -c %i $M/d $M/d/e $M/d/f $M/d/l";
  const std::string before = output(numbers);
  ASSERT_EQ(script("echo 2 > /proc/sys/vm/drop_caches"), 0);
  EXPECT_EQ(output(numbers), before);
}

// A rename through the mount keeps the numbers of the entry and of everything below it, also over
// an entry it replaces; entries whose names only begin alike keep theirs.
TEST_F(Tools, InodeNumbersFollowRenames) {
  ASSERT_EQ(script("mkdir -p $M/d/e $M/d-x $M/t; echo x > $M/d/f; echo y > $M/dx"), 0);
  const std::string before = output("stat -c %i $M/d $M/d/e $M/d/f $M/d-x $M/dx");
  ASSERT_EQ(script("mv -T $M/d $M/t; echo 2 > /proc/sys/vm/drop_caches"), 0);
  EXPECT_EQ(output("stat -c %i $M/t $M/t/e $M/t/f $M/d-x $M/dx"), before);
}

// tar checks by inode number that what it extracted is still there before it sets a
// directory's times or turns a placeholder into a symbolic link pointing upwards.
TEST_F(Tools, TarExtractsATreeIntactWhileCachesAreDropped) {
  ASSERT_EQ(script("umask 0; mkdir $S/src; cd $S/src;"
                   "for i in $(seq 60); do mkdir -p d$i/sub;"
                   "  for j in 1 2 3; do echo $i.$j > d$i/f$j; echo $j > d$i/sub/g$j; done;"
                   "  ln -s ../d1/f1 d$i/up; ln -s f2 d$i/here; ln -s ../../d2 d$i/sub/top;"
                   "done;"
                   "chmod 666 $(find . -type f); chmod 777 $(find . -type d);"
                   "find . -exec touch -h -d '2001-02-03 04:05:06 UTC' {} +;"
                   "tar -cf $S/tree.tar ."),
            0);
  EXPECT_EQ(output("(while [ ! -e $S/done ]; do echo 2 > /proc/sys/vm/drop_caches; done) &"
                   "tar -C $M -xf $S/tree.tar 2>&1; touch $S/done; wait;"
                   "tar -C $M -df $S/tree.tar 2>&1; echo $?"),
            "0\n");
  EXPECT_EQ(output("stat -c %y $M/d7/f1 $M/d7"),
            "2001-02-03 04:05:06.000000000 +0000\n2001-02-03 04:05:06.000000000 +0000\n");
}

TEST_F(Tools, NamesUpToNameMaxBytes) {
  struct statvfs sv;
  ASSERT_EQ(statvfs(dir_.path().c_str(), &sv), 0);
  EXPECT_EQ(sv.f_namemax, 255u);
  EXPECT_EQ(output("getconf NAME_MAX $M"), "255\n");

  const std::string ok = dir_ / std::string(255, 'n');
  const std::string too_long = dir_ / std::string(256, 'n');
  const std::string target(1000, 't');
  const std::vector<std::pair<std::string, std::function<int(const std::string&)>>> ops = {
      {"create",
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
         return fd < 0 ? -1 : close(fd);
       }},
      {"mkdir", [](const std::string& p) { return mkdir(p.c_str(), 0755); }},
      {"rename to", [&](const std::string& p) { return rename((dir_ / "r").c_str(), p.c_str()); }},
      {"inside", [](const std::string& p) { return mkdir((p + "/x").c_str(), 0755); }},
      {"symlink", [&](const std::string& p) { return symlink(target.c_str(), p.c_str()); }},
  };
  for (const auto& [name, op] : ops) {
    ASSERT_EQ(script("rm -rf $M/*; : > $M/r"), 0);
    EXPECT_EQ(op(too_long), -1) << name;
    EXPECT_EQ(errno, ENAMETOOLONG) << name;
    if (name == "inside") {
      ASSERT_EQ(mkdir(ok.c_str(), 0755), 0);
    }
    EXPECT_EQ(op(ok), 0) << name << ": " << std::strerror(errno);
  }
  EXPECT_EQ(output("readlink $M/" + std::string(255, 'n') + " | wc -c"), "1001\n");
}

}  // namespace
