// Names that are not plain ASCII reach the host as the exact UTF-16 of their bytes: valid UTF-8
// decoded (supplementary characters as surrogate pairs), every other byte as U+DC80 + byte.
#include <fcntl.h>
#include <unistd.h>

#include "watcher.h"

using namespace halvex_test;

namespace {

struct Name {
  const char* bytes;
  const char* reported;  // as the recorder writes the Java string
};

const std::vector<Name> kNames = {
    {"plain.txt", "plain.txt"},
    {"caf\xC3\xA9", "caf\\u00e9"},
    {"\xE6\x97\xA5\xE6\x9C\xAC", "\\u65e5\\u672c"},
    {"\xF0\x9F\x98\x80.txt", "\\ud83d\\ude00.txt"},
    {"mix \xF0\x9F\x98\x80\xC3\xA9\xE9", "mix \\ud83d\\ude00\\u00e9\\udce9"},
    {"lone\x80", "lone\\udc80"},
    {"caf\xE9", "caf\\udce9"},
    {"\xFF", "\\udcff"},
    {"cut\xE6\x97", "cut\\udce6\\udc97"},
    {"o\xC0\xAF", "o\\udcc0\\udcaf"},
};

class NamesTest : public WatcherTest {
 protected:
  // Creates, writes, renames and deletes each name under `dir`, registered as folder 1.
  void exercise(const std::string& dir) {
    for (const Name& n : kNames) {
      SCOPED_TRACE(n.reported);
      const std::string path = dir + "/" + n.bytes, renamed = dir + "/to-" + n.bytes;
      const std::string name = n.reported;
      write_file(path);
      write_file(path, "x");
      ASSERT_EQ(rename(path.c_str(), renamed.c_str()), 0);
      ASSERT_EQ(unlink(renamed.c_str()), 0);
      const std::vector<std::string> expected = {
          "CREATE 1 /" + name + " null", "MODIFY 1 /" + name + " null",
          "MOVE 1 /" + name + "/ /to-" + name + "/", "DELETE 1 /to-" + name + " null"};
      EXPECT_TRUE(await_line(expected.back())) << expected.back();
      EXPECT_EQ(take_lines(), expected);
    }
  }
  TempDir top{"halvex-names"};
};

TEST_F(NamesTest, CreateModifyRenameDeleteReportExactStrings) {
  ASSERT_TRUE(add_folder(top.path(), 1));
  exercise(top.path());
}

TEST_F(NamesTest, RootWhosePathHoldsAnEmojiAndALoneByte) {
  const std::string root = top / "r\xF0\x9F\x98\x80\xFF";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  std::u16string root16(top.path().begin(), top.path().end());
  root16 += u"/r\xD83D\xDE00\xDCFF";
  ASSERT_TRUE(add_folder_utf16(root16, 1));
  exercise(root);
}

}  // namespace
