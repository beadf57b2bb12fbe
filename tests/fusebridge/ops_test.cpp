// The operations against the scripted store: what each sends, and what it makes of each answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#include "scripted.h"
#include "slots.h"

using namespace halvex_test;

namespace {

constexpr long long kBeyond4G = 5LL << 30;  // 5 GiB: needs all 64 bits

class Ops : public Scripted<> {
 protected:
  // Runs one operation on a fresh native thread; its result.
  static int run(const std::function<int()>& op) {
    // No case expects 12345, so an operation that never ran shows up as a wrong result instead of
    // passing as 0.
    int rc = 12345;
    on_native_thread([&] { rc = op(); });
    return rc;
  }

  // Opens /f with a handle named `handle`; the file info to use with it.
  static struct fuse_file_info open_file(const char* handle) {
    // This answer stays scripted after the function returns, so the script keeps its own hold on
    // the last handle. A test that counts live handles has to replace the answer first.
    answer(kOpen, {{"status", I(200)}, {"handle", S(handle)}});
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    // EXPECT is used because gtest's ASSERT macros return without a value, which does not compile
    // in a function that returns the file info.
    EXPECT_EQ(run([&] { return halvex_oper.open("/f", &fi); }), 0);
    return fi;
  }
};

// Runs readdir with a filler that appends each name. The vector is not cleared first, so a caller
// that compares the whole list passes a fresh one. The trailing auto... lets the same lambda serve
// as the filler of libfuse 2 and of libfuse 3, which adds a flags argument.
int list_into(std::vector<std::string>& names, const char* path) {
  return call_slot(
      halvex_oper.readdir, path, &names,
      [](void* buf, const char* name, const struct stat* st, off_t off, auto...) {
        // A null record and offset 0 are what a filler gets when the whole directory is delivered
        // in one call as bare names; libfuse then does the paging itself.
        EXPECT_EQ(st, nullptr);
        EXPECT_EQ(off, 0);
        static_cast<std::vector<std::string>*>(buf)->push_back(name);
        return 1;  // "buffer full" must not stop the listing
      },
      0, nullptr);
}

// Each case makes exactly one host call. The modes of mkdir and create are not sent, and unlink
// and rmdir share code 4. open sends only the access mode: O_APPEND and O_TRUNC are dropped, and
// the odd mode 3 arrives as 2. For a read the array is one byte longer than the request, so 4096
// gives byte[4097].
TEST_F(Ops, RequestsCarryTheOpCodePathAndArgument) {
  // The cases share one fi and depend on their order: the opens store this handle in it, and read,
  // write and release then pass it back as #1.
  answer(kOpen, {{"status", I(200)}, {"handle", S("h")}});
  struct fuse_file_info fi {};
  struct stat st;
  struct statvfs sv {};
  char buf[4096];
  std::vector<std::string> names;
  // Seconds and nanoseconds become milliseconds: 1 s + 500000000 ns is 1500, and -1 s + 999999999
  // ns is -1000 + 999 = -1.
  const struct timespec times[2] = {{1, 500000000}, {-1, 999999999}};
  // Part of a millisecond is cut off, not rounded: 1999999 ns is sent as 1.
  const struct timespec rounding[2] = {{0, 1999999}, {0, 0}};
  // clang-format off
  const std::vector<std::pair<std::function<int()>, std::string>> cases = {
      {[&] { return call_slot(halvex_oper.getattr, "/a", &st); }, "FSCallback(10, /a, null)"},
      {[&] { return halvex_oper.statfs("/", &sv); }, "FSCallback(0, /, null)"},
      {[&] { return call_slot(halvex_oper.utimens, "/a", times); },
       "FSCallback(11, /a, {last_accessed=Long:1500, last_modified=Long:-1})"},
      {[&] { return call_slot(halvex_oper.utimens, "/a", rounding); },
       "FSCallback(11, /a, {last_accessed=Long:1, last_modified=Long:0})"},
      {[&] { return call_slot(halvex_oper.truncate, "/a", kBeyond4G); },
       "FSCallback(12, /a, {size=Long:5368709120})"},
      {[&] { return call_slot(halvex_oper.truncate, "/a", 0); },
       "FSCallback(12, /a, {size=Long:0})"},
      {[&] { return halvex_oper.mkdir("/d", 0700); }, "FSCallback(3, /d, null)"},
      {[&] { return halvex_oper.mkdir("/d", 0777); }, "FSCallback(3, /d, null)"},
      {[&] { return halvex_oper.unlink("/x"); }, "FSCallback(4, /x, null)"},
      {[&] { return halvex_oper.rmdir("/x"); }, "FSCallback(4, /x, null)"},
      {[&] { return call_slot(halvex_oper.rename, "/a", "/b/c"); }, "FSCallback(5, /a, /b/c)"},
      {[&] { return halvex_oper.symlink("../x", "/l"); }, "FSCallback(20, /l, ../x)"},
      {[&] { return list_into(names, "/d"); }, "FSCallback(9, /d, null)"},
      {[&] { return halvex_oper.readlink("/l", buf, 100); }, "ReadLink(/l, 100)"},
      {[&] { fi.flags = O_RDONLY; return halvex_oper.open("/f", &fi); }, "FSCallback(1, /f, 0)"},
      {[&] { fi.flags = O_WRONLY; return halvex_oper.open("/f", &fi); }, "FSCallback(1, /f, 1)"},
      {[&] { fi.flags = O_RDWR; return halvex_oper.open("/f", &fi); }, "FSCallback(1, /f, 2)"},
      {[&] { fi.flags = O_WRONLY | O_APPEND; return halvex_oper.open("/f", &fi); }, "FSCallback(1, /f, 1)"},
      {[&] { fi.flags = O_RDONLY | O_TRUNC; return halvex_oper.open("/f", &fi); }, "FSCallback(1, /f, 0)"},
      {[&] { fi.flags = 3; return halvex_oper.open("/f", &fi); }, "FSCallback(1, /f, 2)"},
      {[&] { return halvex_oper.create("/f", 0600, &fi); }, "FSCallback(2, /f, null)"},
      {[&] { return halvex_oper.create("/f", 0644, &fi); }, "FSCallback(2, /f, null)"},
      {[&] { return halvex_oper.read("/f", buf, 4096, 8192, &fi); }, "ReadFileData(#1, byte[4097], 4096, 8192)"},
      {[&] { return halvex_oper.read("/f", buf, 10, kBeyond4G, &fi); }, "ReadFileData(#1, byte[11], 10, 5368709120)"},
      {[&] { return halvex_oper.write("/f", "abc", 3, kBeyond4G, &fi); }, "WriteFileData(#1, byte[3], 3, 5368709120)"},
      {[&] { return halvex_oper.release("/f", &fi); }, "FSCallback(6, /f, #1)"},
  };
  // clang-format on
  for (const auto& [op, expected] : cases) {
    // The result is ignored because most operations have no scripted answer here; only the request
    // matters.
    run(op);
    // take_calls also empties the record, so each case is compared with its own call alone.
    EXPECT_EQ(take_calls(), std::vector<std::string>{expected});
  }
}

#if FUSE_USE_VERSION >= 30
// libfuse 3 passes renameat2's flags on; the host has only the plain rename.
TEST_F(Ops, RenameWithFlagsIsRefusedBeforeTheHostIsAsked) {
  // Either flag alone and both together are tried, since a plain rename could honour neither the
  // refusal to overwrite nor the swap.
  for (const unsigned flags :
       {RENAME_NOREPLACE, RENAME_EXCHANGE, RENAME_NOREPLACE | RENAME_EXCHANGE}) {
    EXPECT_EQ(run([&] { return halvex_oper.rename("/a", "/b", flags); }), -EINVAL) << flags;
  }
  // Looked at once after the loop, so a call made for one of the three flag values would still be
  // found here.
  EXPECT_TRUE(take_calls().empty());
}
#endif

// The path exists nowhere and no answer is scripted, so the 0 comes from the bridge itself: these
// operations succeed without finding out whether the path is there.
TEST_F(Ops, ModeAndTimeOperationsThatNeverAskTheHost) {
  struct fuse_file_info fi {};
  EXPECT_EQ(run([] { return call_slot(halvex_oper.chmod, "/nowhere", 0600); }), 0);
  EXPECT_EQ(run([] { return call_slot(halvex_oper.chown, "/nowhere", 1, 2); }), 0);
  EXPECT_EQ(run([&] { return halvex_oper.opendir("/nowhere", &fi); }), 0);
  EXPECT_EQ(run([&] { return halvex_oper.releasedir("/nowhere", &fi); }), 0);
  EXPECT_TRUE(take_calls().empty());
}

// Results of each operation for the answers that matter: success, 404 with and without an error
// code (a null error is none), a mapped error, an answer without error, and the operations that
// give a failure a fixed meaning.
TEST_F(Ops, StatusAndErrorHandling) {
  // `op` is a key of the ops map below, `script` installs the host's answer just before the run,
  // and `expected` is the result. Three operations depart from the general rule in the table:
  // getattr gives -ENOENT for 404 even with code 7, mkdir and symlink turn each failure into
  // -EACCES, and readlink knows only -ENOENT for 404 and -EIO otherwise.
  struct Case {
    const char* op;
    std::function<void()> script;
    int expected;
  };
  // The error object is made while the table is being built but used only when the script runs, so
  // its reference has to last until then. A null error is passed as an entry with a null value,
  // whereas not_found passes no error entry; both must count as having no code.
  auto fail = [](jint op, jint status, jobject error) {
    return [=] { answer(op, {{"status", I(status)}, {"error", error ? error : nullptr}}); };
  };
  // ReadLink, ReadFileData and WriteFileData are host methods of their own, so their answers are
  // scripted by method name and not by operation code.
  auto fail_direct = [](const char* method, jint status, jint error) {
    return [=] { answer(method, {{"status", I(status)}, {"error", I(error)}}); };
  };
  auto not_found = [](jint op) { return [=] { answer(op, {{"status", I(404)}}); }; };
  auto not_found_direct = [](const char* method) {
    return [=] { answer(method, {{"status", I(404)}}); };
  };
  // The records below are shared by the operations from case to case. That is harmless here
  // because only the results are compared, never what was written into them.
  struct fuse_file_info fi {};
  struct stat st;
  struct statvfs sv {};
  char buf[64];
  std::vector<std::string> names;
  const struct timespec tv[2] = {};
  // Looked up with at(), so a case whose name is missing from this map throws instead of being
  // skipped.
  const std::map<std::string, std::function<int()>> ops = {
      {"getattr", [&] { return call_slot(halvex_oper.getattr, "/a", &st); }},
      {"statfs", [&] { return halvex_oper.statfs("/", &sv); }},
      {"utimens", [&] { return call_slot(halvex_oper.utimens, "/a", tv); }},
      {"truncate", [&] { return call_slot(halvex_oper.truncate, "/a", 1); }},
      {"mkdir", [&] { return halvex_oper.mkdir("/d", 0755); }},
      {"symlink", [&] { return halvex_oper.symlink("t", "/l"); }},
      {"unlink", [&] { return halvex_oper.unlink("/a"); }},
      {"rename", [&] { return call_slot(halvex_oper.rename, "/a", "/b"); }},
      {"readdir", [&] { return list_into(names, "/"); }},
      {"readlink", [&] { return halvex_oper.readlink("/l", buf, sizeof buf); }},
      {"open", [&] { return halvex_oper.open("/a", &fi); }},
      {"create", [&] { return halvex_oper.create("/a", 0644, &fi); }},
      {"read", [&] { return halvex_oper.read("/a", buf, sizeof buf, 0, &fi); }},
      {"write", [&] { return halvex_oper.write("/a", "x", 1, 0, &fi); }},
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"getattr", fail(kGetattr, 404, I(7)), -ENOENT},
      {"getattr", not_found(kGetattr), -ENOENT},
      {"getattr", fail(kGetattr, 500, I(7)), -EEXIST},
      {"getattr", fail(kGetattr, 500, nullptr), -EIO},
      {"statfs", fail(kStatfs, 404, I(4)), -ENXIO},
      {"statfs", not_found(kStatfs), -ENOENT},
      {"utimens", fail(kUtimens, 404, I(1)), -ETIMEDOUT},
      {"utimens", not_found(kUtimens), -ENOENT},
      {"utimens", [] { answer(kUtimens, {{"status", I(200)}}); }, 0},
      {"truncate", fail(kTruncate, 500, I(5)), -ENOSPC},
      {"truncate", fail(kTruncate, 404, nullptr), -ENOENT},
      {"truncate", [] { answer(kTruncate, {{"status", I(200)}}); }, 0},
      {"mkdir", fail(kMkdir, 500, I(7)), -EACCES},
      {"mkdir", fail(kMkdir, 404, nullptr), -EACCES},
      {"mkdir", [] { answer(kMkdir, {{"status", I(200)}}); }, 0},
      {"symlink", fail(kSymlink, 500, I(7)), -EACCES},
      {"symlink", not_found(kSymlink), -EACCES},
      {"symlink", [] { answer(kSymlink, {{"status", I(200)}}); }, 0},
      {"unlink", fail(kDelete, 404, I(3)), -EISDIR},
      {"unlink", fail(kDelete, 404, I(-1)), -EIO},
      {"unlink", fail(kDelete, 404, nullptr), -ENOENT},
      {"unlink", fail(kDelete, 500, nullptr), -EIO},
      {"unlink", [] { answer(kDelete, {{"status", I(200)}}); }, 0},
      {"rename", fail(kRename, 500, I(7)), -EEXIST},
      {"rename", not_found(kRename), -ENOENT},
      {"rename", [] { answer(kRename, {{"status", I(200)}}); }, 0},
      {"readdir", fail(kReaddir, 404, nullptr), -ENOENT},
      {"readdir", fail(kReaddir, 500, I(6)), -EACCES},
      {"readlink", fail_direct("ReadLink", 404, 7), -ENOENT},
      {"readlink", not_found_direct("ReadLink"), -ENOENT},
      {"readlink", fail_direct("ReadLink", 500, 7), -EIO},
      {"open", fail(kOpen, 404, I(2)), -EINTR},
      {"open", not_found(kOpen), -ENOENT},
      {"create", fail(kCreate, 500, I(7)), -EEXIST},
      {"create", not_found(kCreate), -ENOENT},
      {"read", fail_direct("ReadFileData", 500, 5), -ENOSPC},
      {"read", [] { answer("ReadFileData", {{"status", I(500)}}); }, -EIO},
      {"read", not_found_direct("ReadFileData"), -ENOENT},
      {"write", fail_direct("WriteFileData", 500, 5), -ENOSPC},
      {"write", fail_direct("WriteFileData", 404, 5), -ENOSPC},
      {"write", not_found_direct("WriteFileData"), -ENOENT},
      {"write", [] { answer("WriteFileData", {{"status", I(200)}}); }, -1},
  };
  // clang-format on
  for (const Case& c : cases) {
    // In general a code outranks the status: unlink answered 404 with code 3 gives -EISDIR, while
    // without a code 404 gives -ENOENT and 500 gives -EIO. A code outside the table, such as -1,
    // is -EIO too. A write answered 200 without a count returns -1, the value a missing number
    // reads as.
    c.script();
    EXPECT_EQ(run(ops.at(c.op)), c.expected) << c.op;
  }
}

TEST_F(Ops, GetattrFillsTheStatRecord) {
  // The type picks the format bits and the base permissions, and writable adds 0222: a file goes
  // from 0444 to 0666, a directory from 0555 to 0777. A link is 0777 either way. An unknown type
  // such as 7 gets neither format bits nor size, which leaves 0 or just 0222.
  struct Case {
    jint type;
    std::optional<bool> writable;
    jlong size;
    mode_t mode;
    off_t st_size;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {0, false,        42,        0100444, 42},
      {0, true,         42,        0100666, 42},
      {1, false,        42,        040555,  0},  // size not read for directories
      {1, true,         42,        040777,  0},
      {2, false,        11,        0120777, 11},
      {2, true,         11,        0120777, 11},
      {7, false,        11,        0,       0},
      {7, std::nullopt, 11,        0222,    0},  // absent flag is "true"
      {0, false,        kBeyond4G, 0100444, kBeyond4G},
  };
  // clang-format on
  ino_t number = 0;
  for (const Case& c : cases) {
    // The host's times are in milliseconds and only whole seconds are kept: 1500 becomes 1 and
    // 2999 becomes 2. creation_time ends up in st_ctime.
    answer(kGetattr, {{"status", I(200)},
                      {"type", I(c.type)},
                      {"writable", B(c.writable)},
                      {"size", L(c.size)},
                      {"last_modified", L(1500)},
                      {"last_accessed", L(2999)},
                      {"creation_time", L(1000)}});
    struct stat st;
    // Filled with a pattern so that a field the operation forgets to set shows as garbage and not
    // as a plausible zero.
    std::memset(&st, 0x5a, sizeof st);
    ASSERT_EQ(run([&] { return call_slot(halvex_oper.getattr, "/a", &st); }), 0);
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_size, c.st_size);
    EXPECT_EQ(st.st_mtime, 1);
    EXPECT_EQ(st.st_atime, 2);
    EXPECT_EQ(st.st_ctime, 1);
    // The half second of 1500 ms is dropped, not moved into the nanoseconds.
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_nlink, 1u);  // link counts are not carried: one for every entry
    // The first case sets the reference number; the later ones look at the same path and must find
    // it again.
    if (number == 0) number = st.st_ino;
    EXPECT_EQ(st.st_ino, number);  // the path's own number, the same at every look
    EXPECT_EQ(st.st_blocks, 0);
    // Owner and group are those of the running process, as the host's answer holds neither.
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
  }
  EXPECT_GT(number, 1u);  // 1 is the root's
}

// Division that rounds down would turn -1001 ms into -2 s and -1 ms into -1 s; here they must
// become -1 and 0.
TEST_F(Ops, GetattrTimesTruncateTowardZero) {
  const std::vector<std::pair<jlong, time_t>> cases = {
      {999, 0}, {-999, 0}, {-1001, -1}, {1000, 1}, {-1, 0}, {1700000000123LL, 1700000000}};
  for (const auto& [ms, seconds] : cases) {
    answer(kGetattr, {{"status", I(200)}, {"type", I(0)}, {"last_modified", L(ms)}});
    struct stat st;
    ASSERT_EQ(run([&] { return call_slot(halvex_oper.getattr, "/a", &st); }), 0);
    EXPECT_EQ(st.st_mtime, seconds) << ms;
    EXPECT_EQ(st.st_atime, 0);  // absent: -1 ms
  }
}

// On i386 time_t has 32 bits: dates beyond its range stop at its ends instead of wrapping.
TEST_F(Ops, GetattrTimesBeyondTimeTAreClamped) {
  constexpr jlong kYear2100 = 4102444800000LL;
  // Decides the expected values at compile time, so the same test holds for both widths of time_t.
  constexpr bool narrow = sizeof(time_t) == 4;
  // The last two rows lie just inside the 32-bit range: 2147483647999 ms is cut to 2147483647 s,
  // which is INT32_MAX itself, so they hold with either width. The seconds are long long because a
  // narrow time_t could not hold 4102444800.
  const std::vector<std::pair<jlong, long long>> cases = {
      {kYear2100, narrow ? INT32_MAX : 4102444800LL},
      {-kYear2100, narrow ? INT32_MIN : -4102444800LL},
      {2147483647999LL, INT32_MAX},
      {-2147483648999LL, INT32_MIN},
  };
  for (const auto& [ms, seconds] : cases) {
    answer(kGetattr, {{"status", I(200)},
                      {"type", I(0)},
                      {"last_modified", L(ms)},
                      {"last_accessed", L(ms)},
                      {"creation_time", L(ms)}});
    struct stat st;
    ASSERT_EQ(run([&] { return call_slot(halvex_oper.getattr, "/a", &st); }), 0);
    EXPECT_EQ(st.st_mtime, seconds) << ms;
    EXPECT_EQ(st.st_atime, seconds) << ms;
    EXPECT_EQ(st.st_ctime, seconds) << ms;
  }
}

// A time left out is the host's present one, a time set to now is the clock's; the host always
// receives both.
TEST_F(Ops, UtimensFillsOmittedAndCurrentTimes) {
  // The two times differ, so a swap would be noticed, and neither is a whole second, so 111222
  // would come back as 111000 if it had passed through a stat record in seconds.
  answer(kGetattr, {{"status", I(200)},
                    {"type", I(0)},
                    {"last_accessed", L(111222)},
                    {"last_modified", L(333444)}});
  answer(kUtimens, {{"status", I(200)}});
  constexpr long kNow = UTIME_NOW, kOmit = UTIME_OMIT;
  // The extra request for the present times. It is expected exactly where at least one time is
  // omitted, and once even when both are; setting a time to now does not need it.
  const char* const kAsk = "FSCallback(10, /a, null)";
  struct Case {
    struct timespec tv[2];
    std::vector<std::string> calls;  // "now" stands for the current time
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{{5, 0}, {6, 0}}, {"FSCallback(11, /a, {last_accessed=Long:5000, last_modified=Long:6000})"}},
      {{{5, 0}, {0, kOmit}}, {kAsk, "FSCallback(11, /a, {last_accessed=Long:5000, last_modified=Long:333444})"}},
      {{{0, kOmit}, {6, 7000000}}, {kAsk, "FSCallback(11, /a, {last_accessed=Long:111222, last_modified=Long:6007})"}},
      {{{0, kNow}, {0, kOmit}}, {kAsk, "FSCallback(11, /a, {last_accessed=Long:now, last_modified=Long:333444})"}},
      {{{0, kOmit}, {0, kNow}}, {kAsk, "FSCallback(11, /a, {last_accessed=Long:111222, last_modified=Long:now})"}},
      {{{0, kNow}, {0, kNow}}, {"FSCallback(11, /a, {last_accessed=Long:now, last_modified=Long:now})"}},
      {{{0, kOmit}, {0, kOmit}}, {kAsk, "FSCallback(11, /a, {last_accessed=Long:111222, last_modified=Long:333444})"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The clock is read before and after the operation, which gives with_now the bounds for a
    // current time. The exact value cannot be known in advance, so the expected text says "now".
    const long long before = now_ms();
    EXPECT_EQ(run([&] { return call_slot(halvex_oper.utimens, "/a", c.tv); }), 0);
    std::vector<std::string> calls = take_calls();
    for (std::string& call : calls) call = with_now(call, before, now_ms());
    EXPECT_EQ(calls, c.calls);
  }
}

// One time is given and one omitted, so the host must be asked first. If that fails, its error is
// the result and no utimens request follows, since the missing time would have to be made up.
TEST_F(Ops, UtimensFailsWhenThePresentTimesCannotBeRead) {
  const struct timespec tv[2] = {{5, 0}, {0, UTIME_OMIT}};
  // clang-format off
  const std::vector<std::pair<std::function<void()>, int>> cases = {
      {[] { answer(kGetattr, {{"status", I(404)}}); }, -ENOENT},
      {[] { answer(kGetattr, {{"status", I(500)}, {"error", I(6)}}); }, -EACCES},
      {[] { raise("FSCallback", kGetattr); }, -EIO},
  };
  // clang-format on
  for (const auto& [script, expected] : cases) {
    script();
    EXPECT_EQ(run([&] { return call_slot(halvex_oper.utimens, "/a", tv); }), expected);
    // The lone getattr request shows that the operation stopped there.
    EXPECT_EQ(take_calls(), std::vector<std::string>{"FSCallback(10, /a, null)"});
  }
}

// A component longer than 255 bytes is refused before the host hears of it; the text of a
// symbolic link is not a name and may be longer.
TEST_F(Ops, NamesLongerThanNameMaxNeverReachTheHost) {
  // 255 and 256 bytes stand on either side of the limit, so an error of one in the comparison
  // would be noticed.
  const std::string ok(255, 'n');
  const std::string too_long(256, 'n');
  struct stat st;
  struct statvfs sv {};
  struct fuse_file_info fi {};
  char buf[16];
  std::vector<std::string> names;
  const struct timespec tv[2] = {};
  using Op = std::function<int(const char* path)>;
  // Each entry puts the tested path in one argument. rename appears twice because both of its
  // paths have to be checked.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"getattr", [&](const char* p) { return call_slot(halvex_oper.getattr, p, &st); }},
      {"statfs", [&](const char* p) { return halvex_oper.statfs(p, &sv); }},
      {"utimens", [&](const char* p) { return call_slot(halvex_oper.utimens, p, tv); }},
      {"truncate", [&](const char* p) { return call_slot(halvex_oper.truncate, p, 1); }},
      {"mkdir", [&](const char* p) { return halvex_oper.mkdir(p, 0755); }},
      {"unlink", [&](const char* p) { return halvex_oper.unlink(p); }},
      {"rmdir", [&](const char* p) { return halvex_oper.rmdir(p); }},
      {"rename from", [&](const char* p) { return call_slot(halvex_oper.rename, p, "/b"); }},
      {"rename to", [&](const char* p) { return call_slot(halvex_oper.rename, "/b", p); }},
      {"symlink", [&](const char* p) { return halvex_oper.symlink("t", p); }},
      {"readdir", [&](const char* p) { return list_into(names, p); }},
      {"readlink", [&](const char* p) { return halvex_oper.readlink(p, buf, sizeof buf); }},
      {"open", [&](const char* p) { return halvex_oper.open(p, &fi); }},
      {"create", [&](const char* p) { return halvex_oper.create(p, 0644, &fi); }},
  };
  for (const auto& [name, op] : ops) {
    // The long name is tried as the last component, in the middle of a path, and before a trailing
    // slash, so looking only at what follows the last slash would not do.
    for (const std::string& path :
         {"/" + too_long, "/d/" + too_long + "/f", "/" + too_long + "/"}) {
      EXPECT_EQ(run([&] { return op(path.c_str()); }), -ENAMETOOLONG) << name;
    }
    // This path has 512 bytes in total, yet it must pass because the limit is for each component.
    // The result is ignored, as no answer is scripted.
    run([&] { return op(("/" + ok + "/" + ok).c_str()); });
    // The record was not emptied after the refused paths, so a count of one also proves that none
    // of those three reached the host.
    EXPECT_EQ(take_calls().size(), 1u) << name << " of a 255-byte name";
  }
  answer(kSymlink, {{"status", I(200)}});
  // The target's last part alone has 1000 bytes, far beyond what a name may have.
  const std::string target = "../" + std::string(1000, 't');
  EXPECT_EQ(run([&] { return halvex_oper.symlink(target.c_str(), "/l"); }), 0);
  EXPECT_EQ(take_calls(), std::vector<std::string>{"FSCallback(20, /l, " + target + ")"});
}

TEST_F(Ops, GetattrOfTheEmptyPathNeverAsks) {
  struct stat st;
  std::memset(&st, 0x5a, sizeof st);
  EXPECT_EQ(run([&] { return call_slot(halvex_oper.getattr, "", &st); }), -ENOENT);
  // The first byte stands for the record: had it been cleared before the path was looked at, the
  // pattern would be gone.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&st)[0], 0x5a);
  EXPECT_TRUE(take_calls().empty());
}

// The host counts in units of 1024 bytes, so its 100 and 40 go unchanged into the block counts
// with a block size of 1024. The preset f_files must survive, while the preset f_namemax is
// replaced.
TEST_F(Ops, StatfsWritesOnlyItsFields) {
  answer(kStatfs, {{"status", I(200)}, {"size", L(100)}, {"kbLeft", L(40)}});
  struct statvfs sv {};
  sv.f_files = 77;
  sv.f_namemax = 88;
  ASSERT_EQ(run([&] { return halvex_oper.statfs("/", &sv); }), 0);
  EXPECT_EQ(sv.f_bsize, 1024u);
  EXPECT_EQ(sv.f_frsize, 1024u);
  EXPECT_EQ(sv.f_blocks, 100u);
  EXPECT_EQ(sv.f_bfree, 40u);
  EXPECT_EQ(sv.f_bavail, 40u);
  EXPECT_EQ(sv.f_files, 77u);
  EXPECT_EQ(sv.f_namemax, 255u);  // names are limited by the bridge, whatever the store says

  // Code 0 maps to -EIO, and a failed answer must leave the caller's record as it was.
  answer(kStatfs, {{"status", I(500)}, {"error", I(0)}});
  struct statvfs untouched {};
  untouched.f_blocks = 9;
  EXPECT_EQ(run([&] { return halvex_oper.statfs("/", &untouched); }), -EIO);
  EXPECT_EQ(untouched.f_blocks, 9u);
}

// Order and duplicates are kept as the host gives them, and the bridge adds no "." or ".." of its
// own. The lists come from functions so that each is made just before it is used.
TEST_F(Ops, ReaddirListsExactlyTheHostsStrings) {
  // clang-format off
  const std::vector<std::pair<std::function<jobject()>, std::vector<std::string>>> cases = {
      {[] { return numbered_list(0); }, {}},
      {[] { return call_static_object("java/util/List", "of", "(Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;)Ljava/util/List;", S("b"), S("a"), S("b")); },
       {"b", "a", "b"}},
      {[] {  // nulls and non-strings are skipped
         jobject list = call_static_object("java/util/Arrays", "asList", "([Ljava/lang/Object;)Ljava/util/List;",
             [] {
               JNIEnv* e = env();
               jclass object = e->FindClass("java/lang/Object");
               // Slot 1 is never set and stays null, so the list is x, null, the number 3, y, of
               // which only x and y may be listed.
               jobjectArray array = e->NewObjectArray(4, object, nullptr);
               e->SetObjectArrayElement(array, 0, S("x"));
               e->SetObjectArrayElement(array, 2, I(3));
               e->SetObjectArrayElement(array, 3, S("y"));
               return array;
             }());
         return list;
       },
       {"x", "y"}},
  };
  // clang-format on
  for (const auto& [children, expected] : cases) {
    answer_map("FSCallback", kReaddir, make_map({{"status", I(200)}, {"children", children()}}));
    std::vector<std::string> names;
    EXPECT_EQ(run([&] { return list_into(names, "/d"); }), 0);
    EXPECT_EQ(names, expected);
  }
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one braced list. A missing list and a string in its place
  // both have to fail without listing a single name.
  for (auto broken :
       {+[]() -> jobject { return nullptr; }, +[]() -> jobject { return S("a,b"); }}) {
    answer_map("FSCallback", kReaddir, make_map({{"status", I(200)}, {"children", broken()}}));
    std::vector<std::string> names;
    EXPECT_EQ(run([&] { return list_into(names, "/d"); }), -EIO);
    EXPECT_TRUE(names.empty());
  }
}

// Fetching an element creates a JNI local reference, and these pile up until the native code
// returns or deletes them. A listing of this size works in bounded space only if each is let go
// within the loop.
TEST_F(Ops, ReaddirOfAHundredThousandNamesInConstantReferenceSpace) {
  answer_map("FSCallback", kReaddir,
             make_map({{"status", I(200)}, {"children", numbered_list(100000)}}));
  size_t count = 0;  // names seen in order; a name out of place stops the count
  ASSERT_EQ(run([&] {
              return call_slot(
                  halvex_oper.readdir, "/big", &count,
                  [](void* buf, const char* name, const struct stat*, off_t, auto...) {
                    auto* n = static_cast<size_t*>(buf);
                    // The names must arrive as e0, e1, e2 and so on, so the count doubles as the
                    // number expected next. A lost or repeated name leaves it short of 100000.
                    if (name != "e" + std::to_string(*n)) return 2;
                    ++*n;
                    return 0;
                  },
                  0, nullptr);
            }),
            0);
  EXPECT_EQ(count, 100000u);
}

// The text kept is the shortest of the host's count, size - 1 and the text itself: size 6, count
// 60 and eight characters give five. A negative count sets no limit, so -1 yields the whole of
// "abc". A terminator is always written, which leaves an empty string for size 1.
TEST_F(Ops, ReadlinkStaysInsideItsBuffers) {
  struct Case {
    size_t size;
    jint bytes_read;
    const char* link;
    const char* expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {100, 5,  "abcde",    "abcde"},
      {6,   6,  "abcdefgh", "abcde"},  // count == size: size - 1 kept
      {6,   60, "abcdefgh", "abcde"},
      {100, 60, "abc",      "abc"},    // never past the text
      {100, -1, "abc",      "abc"},
      {100, 2,  "abc",      "ab"},
      {1,   1,  "abc",      ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    answer("ReadLink",
           {{"status", I(200)}, {"bytesRead", I(c.bytes_read)}, {"linkPath", S(c.link)}});
    char buf[128];
    // The buffer is larger than the largest size tried, so the byte just past the stated size can
    // be watched for a stray write.
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(run([&] { return halvex_oper.readlink("/l", buf, c.size); }), 0);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(buf[c.size], '#');
  }
  char buf[8] = "keep";
  // Success without a linkPath is an I/O error, and a 404 is a failure even when it comes with a
  // text. The buffer is looked at after both and must still hold its old content.
  answer("ReadLink", {{"status", I(200)}, {"bytesRead", I(3)}});
  EXPECT_EQ(run([&] { return halvex_oper.readlink("/l", buf, sizeof buf); }), -EIO);
  answer("ReadLink", {{"status", I(404)}, {"bytesRead", I(3)}, {"linkPath", S("xyz")}});
  EXPECT_EQ(run([&] { return halvex_oper.readlink("/l", buf, sizeof buf); }), -ENOENT);
  EXPECT_STREQ(buf, "keep");
  // With size 0 there is no room even for the terminator. The 404 answer is still scripted, so
  // -EINVAL shows that the size takes precedence over it.
  EXPECT_EQ(run([&] { return halvex_oper.readlink("/l", buf, 0); }), -EINVAL);
}

TEST_F(Ops, ReadNeverCopiesOrReturnsMoreThanAsked) {
  struct fuse_file_info fi = open_file("h");
  // The host has more bytes to offer than are asked for, so the limit must come from the bridge
  // and not from the data running out.
  read_bytes(std::string(200, 'r'));
  // For a request of 150 the array has 151 bytes. A count of 151 would thus still fit the array,
  // but it is more than was asked for and must fail; 4097 fits neither.
  const std::vector<std::pair<jint, int>> cases = {
      {100, 100}, {0, 0}, {150, 150}, {151, -EIO}, {4097, -EIO}};
  for (const auto& [count, expected] : cases) {
    answer("ReadFileData", {{"status", I(200)}, {"bytesRead", I(count)}});
    // The ten bytes beyond the 150 asked for act as a guard: the comparison below covers all 160.
    char buf[160];
    std::memset(buf, '.', sizeof buf);
    ASSERT_EQ(run([&] { return halvex_oper.read("/f", buf, 150, 0, &fi); }), expected);
    // An error expects zero copied bytes, so after -EIO the whole buffer must still be dots.
    const size_t copied = expected > 0 ? static_cast<size_t>(expected) : 0;
    EXPECT_EQ(std::string(buf, 160), std::string(copied, 'r') + std::string(160 - copied, '.'));
  }
  // The count of 100 must be ignored because the status already says failure.
  answer("ReadFileData", {{"status", I(500)}, {"bytesRead", I(100)}});
  char buf[16] = "untouched";
  EXPECT_EQ(run([&] { return halvex_oper.read("/f", buf, sizeof buf, 0, &fi); }), -EIO);
  EXPECT_STREQ(buf, "untouched");
}

TEST_F(Ops, WriteSendsExactlyTheBytesAndReturnsShortWrites) {
  struct fuse_file_info fi = open_file("h");
  // The length 3 is given because the text begins with a NUL, which would otherwise end it at
  // once. With 4093 more bytes the block is 4096 long, and the 0xff shows that bytes are sent
  // untouched.
  const std::string data = std::string("\0\x01\xff", 3) + std::string(4093, 'w');
  // The host is handed the whole block each time; only the count it reports differs, and that
  // count is returned as it is, even 0.
  for (jint taken : {4096, 100, 0}) {
    answer("WriteFileData", {{"status", I(200)}, {"bytesWritten", I(taken)}});
    EXPECT_EQ(run([&] { return halvex_oper.write("/f", data.data(), data.size(), 0, &fi); }),
              taken);
    EXPECT_EQ(last_write(), data);
  }
}

// libfuse takes a result in [-4095, size]; any other count the host gives is an I/O error.
TEST_F(Ops, CountsOutsideWhatLibfuseTakesAreIoErrors) {
  struct fuse_file_info fi = open_file("h");
  char buf[8];
  // clang-format off
  const std::vector<std::pair<jint, int>> cases = {
      {INT32_MIN, -EIO}, {-4096, -EIO}, {-4095, -4095}, {-1, -1}, {0, 0},
      {8, 8},            {9, -EIO},     {INT32_MAX, -EIO}};
  // Both operations work with a size of 8, so 8 is the last count accepted and 9 the first
  // refused. On the other side -4095 passes through unchanged and -4096 becomes -EIO.
  for (const auto& [count, expected] : cases) {
    answer("ReadFileData", {{"status", I(200)}, {"bytesRead", I(count)}});
    answer("WriteFileData", {{"status", I(200)}, {"bytesWritten", I(count)}});
    EXPECT_EQ(run([&] { return halvex_oper.read("/f", buf, sizeof buf, 0, &fi); }), expected) << count;
    EXPECT_EQ(run([&] { return halvex_oper.write("/f", "12345678", 8, 0, &fi); }), expected) << count;
  }
}

TEST_F(Ops, HandlesLiveFromOpenUntilRelease) {
  struct fuse_file_info first = open_file("first");
  struct fuse_file_info second = open_file("second");
  EXPECT_NE(first.fh, second.fh);
  answer("ReadFileData", {{"status", I(200)}, {"bytesRead", I(0)}});
  answer("WriteFileData", {{"status", I(200)}, {"bytesWritten", I(1)}});
  answer(kRelease, {{"status", I(500)}});  // the reference goes whatever release answers
  char buf[4];
  // Empties the record of the two opens, so that the list below starts with the read.
  take_calls();
  // The second handle is used before the first, so the numbers #2 and #1 show that each request
  // follows its own file info and not the order of opening.
  run([&] { return halvex_oper.read("/f", buf, 4, 0, &second); });
  run([&] { return halvex_oper.write("/f", "x", 1, 0, &first); });
  // The host answers the release with 500, yet the result is 0.
  EXPECT_EQ(run([&] { return halvex_oper.release("/f", &first); }), 0);
  EXPECT_EQ(run([&] { return halvex_oper.release("/f", &second); }), 0);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{
                              "ReadFileData(#2, byte[5], 4, 0)", "WriteFileData(#1, byte[1], 1, 0)",
                              "FSCallback(6, /f, #1)", "FSCallback(6, /f, #2)"}));
  answer(kOpen, {{"status", I(404)}, {"error", I(0)}});  // drops the script's hold on "second"
  EXPECT_EQ(live_handles(), 0);
}

TEST_F(Ops, FailedOpenStoresNoHandle) {
  // The answer carries a handle despite its failing status. It must not be stored, so the 77 set
  // beforehand has to survive.
  answer(kOpen, {{"status", I(404)}, {"error", I(0)}, {"handle", S("h")}});
  struct fuse_file_info fi {};
  fi.fh = 77;
  EXPECT_EQ(run([&] { return halvex_oper.open("/f", &fi); }), -EIO);
  EXPECT_EQ(fi.fh, 77u);
  answer(kCreate, {{"status", I(200)}});  // no handle: null is stored and passed back
  EXPECT_EQ(run([&] { return halvex_oper.create("/f", 0644, &fi); }), 0);
  EXPECT_EQ(fi.fh, 0u);
}

TEST_F(Ops, EightThreadsAtOnceGetTheirOwnAnswers) {
  // 8 threads with 300 rounds each make 2400 calls, and no test step here looks at the list of
  // them.
  recording(false);
  // The answers are set before the first thread starts and do not change afterwards. They differ
  // from operation to operation, so an answer that reached the wrong thread would give a wrong
  // result or a wrong content.
  answer(kGetattr, {{"status", I(200)}, {"type", I(0)}, {"size", L(7)}, {"writable", B(true)}});
  answer(kDelete, {{"status", I(500)}, {"error", I(7)}});
  answer(kMkdir, {{"status", I(500)}});
  answer_map("FSCallback", kReaddir, make_map({{"status", I(200)}, {"children", numbered_list(20)}}));
  answer("ReadLink", {{"status", I(200)}, {"bytesRead", I(3)}, {"linkPath", S("abc")}});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; the rest may be
    // captured by reference since the threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      EXPECT_TRUE(ends_detached([&] {
        for (int i = 0; i < 300; ++i) {
          struct stat st;
          char buf[8];
          size_t count = 0;
          // Adding t shifts the sequence, so neighbouring threads are at different operations in
          // the same round. Over 300 rounds each thread runs each of the five 60 times.
          switch ((i + t) % 5) {
            case 0:
              // The whole || expression is one bool, so a round adds at most 1 however many of its
              // parts are wrong.
              wrong += call_slot(halvex_oper.getattr, "/a", &st) != 0 || st.st_size != 7 ||
                       st.st_mode != 0100666;
              break;
            case 1:
              wrong += halvex_oper.unlink("/a") != -EEXIST;
              break;
            case 2:
              wrong += halvex_oper.mkdir("/d", 0) != -EACCES;
              break;
            case 3:
              wrong += call_slot(halvex_oper.readdir, "/", &count, [](void* b, const char*, const struct stat*, off_t, auto...) { ++*static_cast<size_t*>(b); return 0; }, 0, nullptr) != 0 || count != 20;
              break;
            case 4:
              wrong +=
                  halvex_oper.readlink("/l", buf, sizeof buf) != 0 || std::strcmp(buf, "abc") != 0;
              break;
          }
        }
      }));
    });
  }
  // Joining first makes the counter final before it is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

// clang-format on
