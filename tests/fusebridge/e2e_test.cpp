// The bridge end to end: a real mount served by the host's in-memory store, driven by real
// tools and system calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mounted.h"

using namespace halvex_test;

namespace {

constexpr const char* kFacade = "com/halvex/filesystem/FileSystemCallback";
constexpr const char* kFSCallbackSig = "(ILjava/lang/String;Ljava/lang/Object;)Ljava/util/Map;";

// Asks the store directly, as the bridge would; the answer map.
jobject ask(jint op, const char* path, jobject arg) {
  const LocalRef<jstring> jpath(env(), java_string(path));
  return call_static_object(kFacade, "FSCallback", kFSCallbackSig, op, jpath.get(), arg);
}

void ask_store(jint op, const char* path, jobject arg) {
  const LocalRef<jobject> answer(env(), ask(op, path, arg));
}

// Creates an empty file in the store, before the kernel has seen it, and closes it again.
void create_in_store(const char* path) {
  const LocalRef<jobject> created(env(), ask(kCreate, path, nullptr));
  const LocalRef<jobject> handle(env(), map_get_object_value(env(), created.get(), "handle"));
  ask_store(kRelease, path, handle.get());
}

class EndToEnd : public MemoryMount {
 protected:
  // Makes an entry read-only in the store before the kernel has seen it.
  void set_read_only(const char* path) {
    JNIEnv* e = env();
    const LocalRef<jclass> cls(e, e->GetObjectClass(store()));
    const LocalRef<jstring> jpath(e, java_string(path));
    e->CallVoidMethod(store(), e->GetMethodID(cls.get(), "setWritable", "(Ljava/lang/String;Z)V"),
                      jpath.get(), JNI_FALSE);
    EXPECT_FALSE(e->ExceptionCheck());
  }
};

// The next `count` names of an open directory (fewer at its end).
std::vector<std::string> next_names(DIR* d, size_t count) {
  std::vector<std::string> names;
  while (names.size() < count) {
    const struct dirent* entry = readdir(d);
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  return names;
}

// A listing of many kernel requests: every name once, in the same order from a position told
// and sought again, from two open handles read in turn, and anew after a rewind.
TEST_F(EndToEnd, LongListingsReadWholeFromAnyPlaceAndAnewAfterARewind) {
  ASSERT_EQ(script("mkdir $M/big"), 0);
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "a-name-long-enough-to-fill-requests-" + std::to_string(i);
    create_in_store(("/big/" + name).c_str());
    expected.insert(name);
  }
  DIR* first = opendir(at("big").c_str());
  DIR* second = opendir(at("big").c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::vector<std::string> one = next_names(first, 1000);
  std::vector<std::string> two = next_names(second, 1500);
  const long place = telldir(first);
  const std::vector<std::string> ahead = next_names(first, 700);
  seekdir(first, place);
  EXPECT_EQ(next_names(first, 700), ahead);
  for (const auto& [d, names] : {std::pair{first, &one}, std::pair{second, &two}}) {
    const std::vector<std::string> rest = next_names(d, expected.size());
    names->insert(names->end(), rest.begin(), rest.end());
  }
  one.insert(one.begin() + 1000, ahead.begin(), ahead.end());
  for (const std::vector<std::string>* names : {&one, &two}) {
    EXPECT_EQ(names->size(), expected.size());
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), expected);
  }
  create_in_store("/big/made-after-the-listing");
  rewinddir(first);
  const std::vector<std::string> anew = next_names(first, expected.size() + 1);
  EXPECT_EQ(anew.size(), expected.size() + 1);
  EXPECT_EQ(std::count(anew.begin(), anew.end(), "made-after-the-listing"), 1);
  closedir(first);
  closedir(second);
}

TEST_F(EndToEnd, CopiesOfEverySizeCompareEqual) {
  EXPECT_EQ(script("mkdir -p $M/a/b/c; test -d $M/a/b/c"), 0);
  for (const char* size : {"0", "1", "4096", "1048579", "20971520"}) {
    EXPECT_EQ(
        script(std::string("head -c ") + size + " /dev/urandom > $S/f; cp $S/f $M/a/b/c/f" + size +
               "; cmp $S/f $M/a/b/c/f" + size + "; cat $M/a/b/c/f" + size + " | cmp - $S/f"),
        0)
        << size;
  }
  EXPECT_EQ(output("stat -c %s $M/a/b/c/f1048579"), "1048579\n");
}

TEST_F(EndToEnd, SparseWritesBeyondFourGiB) {
  EXPECT_EQ(
      script("head -c 4096 /dev/urandom > $S/block;"
             "dd if=$S/block of=$M/sparse bs=4096 seek=1310720 conv=notrunc status=none;"
             "test $(stat -c %s $M/sparse) -eq $((5*1024*1024*1024 + 4096));"
             "dd if=$M/sparse bs=4096 skip=1310720 count=1 status=none | cmp - $S/block;"
             "dd if=$M/sparse bs=4096 skip=1000 count=1 status=none | cmp - /dev/zero -n 4096"),
      0);
}

// fio writes blocks of every size at random places, then reads each back against its checksum.
TEST_F(EndToEnd, FioVerifiesRandomWritesOfEverySize) {
  EXPECT_EQ(script("fio --name=verify --filename=$M/fio --ioengine=psync --rw=randwrite"
                   " --bsrange=512-256k --size=24m --verify=crc32c --verify_fatal=1"
                   " --output=$S/fio.log || { cat $S/fio.log; exit 1; }"),
            0);
}

TEST_F(EndToEnd, TruncateUpAndDown) {
  EXPECT_EQ(
      script(
          "printf 'hello world' > $M/t; truncate -s 100000 $M/t;"
          "test $(stat -c %s $M/t) -eq 100000;"
          "head -c 11 $M/t | grep -qx 'hello world';"
          "tail -c 99989 $M/t | cmp - /dev/zero -n 99989;"
          "truncate -s 5 $M/t; test \"$(cat $M/t)\" = hello; truncate -s 0 $M/t; test ! -s $M/t"),
      0);
}

TEST_F(EndToEnd, NamespaceWithRealTools) {
  EXPECT_EQ(
      script(
          "mkdir -p $M/x/y $M/z; echo data > $M/x/y/f; mv $M/x/y/f $M/z/g;"
          "test ! -e $M/x/y/f; test \"$(cat $M/z/g)\" = data;"
          "ln -s ../z/g $M/x/link; test \"$(readlink $M/x/link)\" = ../z/g;"
          "test \"$(cat $M/x/link)\" = data;"
          "test \"$(cd $M && find . | sort | tr '\\n' ' ')\" = '. ./x ./x/link ./x/y ./z ./z/g ';"
          "rm -r $M/x; test ! -e $M/x; rmdir $M/z 2>/dev/null && exit 1; rm $M/z/g; rmdir $M/z;"
          "test -z \"$(ls -A $M)\""),
      0);
}

TEST_F(EndToEnd, ModesSizesAndTimes) {
  EXPECT_EQ(script("mkdir $M/d; printf 12345 > $M/f; ln -s f $M/l;"
                   "touch -d '2001-02-03 04:05:06 UTC' $M/f"),
            0);
  EXPECT_EQ(output("stat -c '%f %s' $M/d $M/f; stat -c %f $M/l"), "41ff 0\n81b6 5\na1ff\n");
  ask_store(kMkdir, "/rod", nullptr);
  ask_store(kMkdir, "/rod/sub", nullptr);
  set_read_only("/rod");
  EXPECT_EQ(output("stat -c %a:%F $M/rod; mkdir $M/rod/x 2>/dev/null || echo refused"),
            "555:directory\nrefused\n");
  create_in_store("/rof");
  set_read_only("/rof");
  EXPECT_EQ(output("stat -c %a:%F $M/rof"), "444:regular empty file\n");
  struct stat st;
  ASSERT_EQ(stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 981173106);
  EXPECT_EQ(st.st_uid, getuid());
  struct statvfs sv;
  ASSERT_EQ(statvfs(dir_.path().c_str(), &sv), 0);
  EXPECT_EQ(sv.f_bsize, 1024u);
  EXPECT_GT(sv.f_blocks, 0u);
  EXPECT_LE(sv.f_bfree, sv.f_blocks);
  EXPECT_EQ(script("df -k $M | tail -1 | awk '{exit !($2 > 0)}'"), 0);
}

// Link counts are not carried: every entry has one, which find and other tools take as "not
// counted", and a hard link is refused as by any filesystem without them.
TEST_F(EndToEnd, EveryEntryHasOneLinkAndHardLinksAreRefused) {
  ASSERT_EQ(script("mkdir -p $M/d/e; echo x > $M/f; ln -s f $M/l"), 0);
  for (const char* name : {"", "d", "d/e", "f", "l"}) {
    struct stat st;
    ASSERT_EQ(lstat(at(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
  }
  errno = 0;
  EXPECT_EQ(link(at("f").c_str(), at("g").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(script("test ! -e $M/g; test \"$(find $M -type f)\" = $M/f"), 0);
}

// The host's rename can neither promise to keep a target nor swap two entries: renameat2 asking
// for either fails with EINVAL (an existing target is refused by the system before that) and
// leaves the files as they were.
TEST_F(EndToEnd, RenameThatMustNotReplaceOrThatSwapsIsRefused) {
  ASSERT_EQ(script("echo a > $M/a; echo b > $M/b"), 0);
  for (const auto& [to, flags] : {std::pair{"c", RENAME_NOREPLACE}, {"b", RENAME_EXCHANGE}}) {
    errno = 0;
    EXPECT_EQ(renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at(to).c_str(), flags), -1) << flags;
    EXPECT_EQ(errno, EINVAL) << flags;
  }
  EXPECT_EQ(script("test \"$(cat $M/a)\" = a; test \"$(cat $M/b)\" = b; test ! -e $M/c"), 0);
}

// Writing a shorter file over a longer one leaves only the new bytes.
TEST_F(EndToEnd, OverwriteLeavesOnlyTheNewBytes) {
  EXPECT_EQ(script("printf 'a longer text' > $M/o; printf ab > $M/o; test \"$(cat $M/o)\" = ab"),
            0);
}

// Random writes, truncates and reads through one descriptor, checked against a plain model.
TEST_F(EndToEnd, RandomisedSequenceMatchesAModel) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int fd = open(at("model").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::string model;
  for (int step = 0; step < 400; ++step) {
    const size_t offset = random() % 300000;
    const size_t length = 1 + random() % 20000;
    switch (random() % 3) {
      case 0: {
        std::string data(length, '\0');
        for (char& c : data) c = static_cast<char>(random());
        ASSERT_EQ(pwrite(fd, data.data(), length, static_cast<off_t>(offset)),
                  static_cast<ssize_t>(length));
        if (model.size() < offset + length) model.resize(offset + length, '\0');
        model.replace(offset, length, data);
        break;
      }
      case 1:
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(offset)), 0);
        model.resize(offset, '\0');
        break;
      default: {
        std::string data(length, '\0');
        const ssize_t n = pread(fd, data.data(), length, static_cast<off_t>(offset));
        const std::string expected = offset < model.size() ? model.substr(offset, length) : "";
        ASSERT_EQ(n, static_cast<ssize_t>(expected.size())) << "step " << step;
        ASSERT_EQ(data.substr(0, static_cast<size_t>(n)), expected) << "step " << step;
      }
    }
  }
  close(fd);
  std::string all(model.size() + 1, '\0');
  const int check = open(at("model").c_str(), O_RDONLY);
  EXPECT_EQ(pread(check, all.data(), all.size(), 0), static_cast<ssize_t>(model.size()));
  close(check);
  EXPECT_EQ(all.substr(0, model.size()), model);
}

}  // namespace
