// Names between the system's bytes and Java strings: any byte string reaches the host as the
// expected UTF-16 and comes back as the same bytes, through the conversion and through a real
// mount (at a mount point whose path holds an emoji) served by the in-memory store.
#include "names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "mount.h"
#include "scripted.h"
#include "static_calls.h"

using namespace halvex_test;

namespace {

struct Name {
  const char* label;
  std::string bytes;
  std::u16string java;
  bool bmp_utf8;  // valid UTF-8 inside the BMP: the VM's own conversion must agree
};

const std::vector<Name> kNames = {
    {"ASCII", "readme.txt", u"readme.txt", true},
    {"Latin-1 as UTF-8", "caf\xc3\xa9", u"caf\u00e9", true},
    {"CJK", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", u"\u65e5\u672c\u8a9e", true},
    {"emoji", "\xf0\x9f\x98\x80.txt", u"\xd83d\xde00.txt", false},
    {"mix", "a \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 z", u"a \u00e9 \u65e5 \xd83d\xde00 z", false},
    {"lone 0x80", "lone\x80", u"lone\xdc80", false},
    {"lone 0xE9", "caf\xe9", u"caf\xdce9", false},
    {"lone 0xFF", "\xff-end", u"\xdcff-end", false},
    {"truncated 3-byte sequence", "ab\xe6\x97", u"ab\xdce6\xdc97", false},
    {"truncated 3-byte sequence inside", "\xe6\x97-x", u"\xdce6\xdc97-x", false},
    {"overlong slash", "o\xc0\xaf", u"o\xdcc0\xdcaf", false},  // never "o/"
    {"encoded surrogate", "s\xed\xa0\x80", u"s\xdced\xdca0\xdc80", false},
    {"above U+10FFFF", "\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80", false},
};

std::u16string chars_of(JNIEnv* e, jstring text) {
  std::u16string chars(static_cast<size_t>(e->GetStringLength(text)), u'\0');
  e->GetStringRegion(text, 0, static_cast<jsize>(chars.size()),
                     reinterpret_cast<jchar*>(chars.data()));
  return chars;
}

jstring java_chars(JNIEnv* e, const std::u16string& chars) {
  return e->NewString(reinterpret_cast<const jchar*>(chars.data()),
                      static_cast<jsize>(chars.size()));
}

bool java_equals(JNIEnv* e, jstring a, jstring b) {
  const LocalRef<jclass> cls(e, e->FindClass("java/lang/String"));
  const bool same =
      e->CallBooleanMethod(a, e->GetMethodID(cls.get(), "equals", "(Ljava/lang/Object;)Z"), b);
  EXPECT_FALSE(e->ExceptionCheck());
  return same;
}

std::string vm_utf_chars(JNIEnv* e, jstring text) { return halvex_kit::utf_string(e, text); }

class Names : public JvmTest {};

TEST_F(Names, EveryByteStringReachesJavaAsItsUtf16AndComesBack) {
  for (const Name& name : kNames) {
    SCOPED_TRACE(name.label);
    const LocalRef<jstring> owned(env_, halvex::name_to_java(env_, name.bytes.c_str()));
    jstring text = owned.get();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(chars_of(env_, text), name.java);
    std::string back;
    ASSERT_TRUE(halvex::name_from_java(env_, text, back));
    EXPECT_EQ(back, name.bytes);
    if (name.bmp_utf8) {
      const LocalRef<jstring> vm_text(env_, env_->NewStringUTF(name.bytes.c_str()));
      EXPECT_TRUE(java_equals(env_, text, vm_text.get()));
      EXPECT_EQ(vm_utf_chars(env_, text), name.bytes);
    }
  }
}

// Strings the host makes itself: lone surrogates outside the byte range keep the VM's
// three-byte form, a pair is one character whatever its halves look like.
TEST_F(Names, HostMadeStringsBecomeBytes) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"\xd800", "\xed\xa0\x80"},                    // lone high surrogate
      {u"\xdc41", "\xed\xb1\x81"},                    // lone low surrogate below the byte range
      {u"\xdc80\xdcff", "\x80\xff"},                  // the bytes they stand for
      {u"\xd83d\xdc80", "\xf0\x9f\x92\x80"},          // a pair, though its low half is in range
      {std::u16string(u"a\0b", 3), "a\xc0\x80\x62"},  // NUL as the VM writes it
      {u"\xd83d", "\xed\xa0\xbd"},                    // high surrogate at the end
  };
  for (const auto& [chars, bytes] : cases) {
    const LocalRef<jstring> owned(env_, java_chars(env_, chars));
    jstring text = owned.get();
    std::string out;
    ASSERT_TRUE(halvex::name_from_java(env_, text, out));
    EXPECT_EQ(out, bytes);
    if (chars != u"\xdc80\xdcff" && chars != u"\xd83d\xdc80") {
      EXPECT_EQ(vm_utf_chars(env_, text), bytes);  // as GetStringUTFChars has it
    }
  }
  std::string out = "kept";
  EXPECT_FALSE(halvex::name_from_java(env_, nullptr, out));
}

// ---- through a real mount ----

constexpr const char* kFacade = "com/halvex/filesystem/FileSystemCallback";

// The names in a directory, as the system lists them.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* entry = readdir(d)) names.insert(entry->d_name);
  closedir(d);
  return names;
}

// The names in a directory of the store, as the host holds them.
std::set<std::u16string> host_listing(const char* dir) {
  JNIEnv* e = env();
  const LocalRef<jstring> path(e, java_string(dir));
  const LocalRef<jobject> answer(
      e, call_static_object(kFacade, "FSCallback",
                            "(ILjava/lang/String;Ljava/lang/Object;)Ljava/util/Map;", kReaddir,
                            path.get(), nullptr));
  const LocalRef<jobject> children(e, map_get_object_value(e, answer.get(), "children"));
  const LocalRef<jclass> list(e, e->FindClass("java/util/List"));
  const LocalRef<jobjectArray> array(
      e, static_cast<jobjectArray>(e->CallObjectMethod(
             children.get(), e->GetMethodID(list.get(), "toArray", "()[Ljava/lang/Object;"))));
  EXPECT_FALSE(e->ExceptionCheck());
  std::set<std::u16string> names;
  for (jsize i = 0; i < e->GetArrayLength(array.get()); ++i) {
    const LocalRef<jstring> name(e, static_cast<jstring>(e->GetObjectArrayElement(array.get(), i)));
    names.insert(chars_of(e, name.get()));
  }
  return names;
}

class NamesMounted : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    const GlobalRef<jobject> store(env(), install_memory_store());
    ASSERT_EQ(mkdir(mountpoint_.c_str(), 0755), 0);
    mount_ = std::make_unique<ScopedMount>(mountpoint_);
    ASSERT_TRUE(mount_->up());
  }
  void TearDown() override {
    mount_.reset();
    JvmTest::TearDown();
  }

  TempDir dir_;
  const std::string mountpoint_ = dir_ / "mnt-\xf0\x9f\x98\x80";
  std::unique_ptr<ScopedMount> mount_;
};

TEST_F(NamesMounted, CreateListStatRenameSymlinkAndReadlinkKeepEveryName) {
  for (const Name& name : kNames) {
    SCOPED_TRACE(name.label);
    const std::string file = *mount_ / name.bytes;
    const std::string content = std::string("content of ") + name.label;
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(close(fd), 0);

    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
    EXPECT_EQ(sh_output("cat '" + file + "'"), content);
    EXPECT_EQ(listing(mountpoint_).count(name.bytes), 1u);
    EXPECT_EQ(host_listing("/").count(name.java), 1u);

    const std::string renamed = *mount_ / ("r-" + name.bytes);
    ASSERT_EQ(rename(file.c_str(), renamed.c_str()), 0) << strerror(errno);
    EXPECT_EQ(host_listing("/").count(u"r-" + name.java), 1u);
    EXPECT_EQ(listing(mountpoint_).count(name.bytes), 0u);

    const std::string dir = *mount_ / ("d-" + name.bytes);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
    const std::string inner = dir + "/" + name.bytes;
    ASSERT_EQ(symlink(("../r-" + name.bytes).c_str(), inner.c_str()), 0) << strerror(errno);
    char target[256] = {};
    ASSERT_EQ(readlink(inner.c_str(), target, sizeof target - 1),
              static_cast<ssize_t>(name.bytes.size() + 5));
    EXPECT_EQ(std::string(target), "../r-" + name.bytes);
    EXPECT_EQ(listing(dir).count(name.bytes), 1u);
    EXPECT_EQ(sh_output("cat '" + inner + "'"), content);  // the link resolves through the mount
  }
}

TEST_F(NamesMounted, CopyOfATreeHoldingThemDiffsClean) {
  TempDir source("halvex-names");
  for (const Name& name : kNames) {
    const std::string sub = source / ("d-" + name.bytes);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(sh("printf '%s' 'bytes of a file' > '" + sub + "/" + name.bytes + "'"), 0);
    ASSERT_EQ(symlink(name.bytes.c_str(), (sub + "/l-" + name.bytes).c_str()), 0);
  }
  const std::string copy = *mount_ / "copy";
  EXPECT_EQ(sh("cp -a '" + source.path() + "' '" + copy + "'"), 0);
  EXPECT_EQ(sh_output("diff -r --no-dereference '" + source.path() + "' '" + copy + "' 2>&1"), "");
  EXPECT_EQ(sh("diff -r --no-dereference '" + source.path() + "' '" + copy + "' >/dev/null 2>&1"),
            0);
}

}  // namespace
