// Host answers whose values have the wrong class, for every key the operations read. A Number of
// another class reads as its value, any other class as if the key were absent, and the objects
// used with a fixed type (handle, link text, listing) are checked before use. Nothing a host can
// put into an answer crashes the VM or makes the JNI checker speak.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>
#include <map>
#include <sstream>

#include "ops.h"
#include "scripted.h"
#include "slots.h"

using namespace halvex_test;

namespace {

// A fresh local reference to a value, or null for a key left out of the answer.
using Make = std::function<jobject()>;

// The class needs a constructor without arguments. The result is a local reference that the caller
// must free or hand on.
jobject new_object(const char* class_name) {
  JNIEnv* e = env();
  const LocalRef<jclass> cls(e, e->FindClass(class_name));
  return e->NewObject(cls.get(), e->GetMethodID(cls.get(), "<init>", "()V"));
}

// A new collection of `class_name` holding `elements` (null allowed); consumes the elements.
jobject collection(const char* class_name, std::initializer_list<jobject> elements) {
  JNIEnv* e = env();
  jobject result = new_object(class_name);
  const LocalRef<jclass> cls(e, e->FindClass("java/util/Collection"));
  // Looked up on the Collection interface, so one method ID serves lists and sets alike.
  jmethodID add = e->GetMethodID(cls.get(), "add", "(Ljava/lang/Object;)Z");
  for (jobject element : elements) {
    // A null element passes through as a Java null, which the list classes accept but a TreeSet
    // would refuse with an exception.
    const LocalRef<jobject> added(e, element);
    e->CallBooleanMethod(result, add, added.get());
    EXPECT_FALSE(e->ExceptionCheck());
  }
  return result;
}

// Holds the same two names as the valid list, so a refusal can only come from the class of the
// container.
jobject string_array() {
  JNIEnv* e = env();
  const LocalRef<jclass> cls(e, e->FindClass("java/lang/String"));
  jobjectArray array = e->NewObjectArray(2, cls.get(), nullptr);
  for (jsize i = 0; i < 2; ++i) {
    const LocalRef<jstring> name(e, java_string(i == 0 ? "a" : "b"));
    e->SetObjectArrayElement(array, i, name.get());
  }
  return array;
}

// Puts `value` under `key`, or removes the key when `value` is null; consumes `value`.
void put(jobject map, const char* key, jobject value) {
  JNIEnv* e = env();
  const LocalRef<jobject> put_value(e, value);
  const LocalRef<jclass> cls(e, e->FindClass("java/util/Map"));
  const LocalRef<jstring> name(e, java_string(key));
  // Unlike make_map, which stores null as a present key, null here takes the key out. Both calls
  // return the old value, such as the default from the base map, and its reference is freed here
  // as well.
  const LocalRef<jobject> previous(
      e,
      value != nullptr
          ? e->CallObjectMethod(
                map,
                e->GetMethodID(cls.get(), "put",
                               "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;"),
                name.get(), value)
          : e->CallObjectMethod(
                map, e->GetMethodID(cls.get(), "remove", "(Ljava/lang/Object;)Ljava/lang/Object;"),
                name.get()));
  EXPECT_FALSE(e->ExceptionCheck());
}

// Sets the answer of `method` / `op` to `base` with `key` replaced by a fresh `value`.
void answer_with(const char* method, jint op, jobject base, const char* key, const Make& value) {
  // The value is made anew for each answer because put consumes it; a single reference could not
  // serve probes that set several answers. The base map is consumed in turn by answer_map, so
  // callers build a new one each time.
  put(base, key, value());
  answer_map(method, op, base);
}

// ---- what each operation makes of an answer, as text ----

std::string getattr_with(const char* key, const Make& value) {
  // Each default leaves its own mark in the text. Unchanged, this answer reads "0 100444 11
  // 2,3,4": success, a regular file that is not writable, 11 bytes, and the times 2000, 3000 and
  // 4000 ms as whole seconds. One replaced key then shows up in its own place.
  answer_with("FSCallback", kGetattr,
              make_map({{"status", I(200)},
                        {"type", I(0)},
                        {"writable", B(false)},
                        {"last_modified", L(2000)},
                        {"last_accessed", L(3000)},
                        {"creation_time", L(4000)},
                        {"size", L(11)}}),
              key, value);
  struct stat st;
  int rc = 1;
  on_native_thread([&] { rc = call_slot(halvex_oper.getattr, "/f", &st); });
  std::ostringstream out;
  // The mode is printed in octal so that type and permission bits can be read off; the stream is
  // set back to decimal before the size.
  out << rc << " " << std::oct << st.st_mode << std::dec << " " << st.st_size << " " << st.st_mtime
      << "," << st.st_atime << "," << st.st_ctime;
  return out.str();
}

std::string statfs_with(const char* key, const Make& value) {
  // The defaults differ, 100 for size and 40 for kbLeft, so a mix-up of the two keys would show.
  // Sending 9 as size gives "0 1024 9 40 40".
  answer_with("FSCallback", kStatfs,
              make_map({{"status", I(200)}, {"size", L(100)}, {"kbLeft", L(40)}}), key, value);
  struct statvfs sv {};
  int rc = 1;
  on_native_thread([&] { rc = halvex_oper.statfs("/", &sv); });
  std::ostringstream out;
  // The block counts are unsigned; the cast to a signed type makes a stored -1 print as -1 and not
  // as a huge number.
  out << rc << " " << sv.f_bsize << " " << static_cast<long long>(sv.f_blocks) << " "
      << static_cast<long long>(sv.f_bfree) << " " << static_cast<long long>(sv.f_bavail);
  return out.str();
}

// open and create of one answer: the result and what became of fh (which starts as a marker).
std::string open_with(const Make& handle) {
  // A nonzero start value tells three outcomes apart: fh left alone, fh set to 0 for no handle,
  // and fh set to something else for a handle.
  constexpr uint64_t kMarker = 0x5eed;
  std::ostringstream out;
  for (jint op : {kOpen, kCreate}) {
    // The handle is made once per op, so open and create each get their own object.
    answer_with("FSCallback", op, make_map({{"status", I(200)}}), "handle", handle);
    struct fuse_file_info fi {};
    fi.fh = kMarker;
    int rc = 1;
    on_native_thread([&] {
      rc = op == kOpen ? halvex_oper.open("/f", &fi) : halvex_oper.create("/f", 0644, &fi);
    });
    out << (op == kOpen ? "open=" : " create=") << rc << " fh="
        << (fi.fh == kMarker ? "untouched"
            : fi.fh == 0     ? "null"
                             : "stored");
    // Only a value that open or create stored goes to release. The marker is no handle and must
    // not be passed on as one.
    if (fi.fh != kMarker && fi.fh != 0) on_native_thread([&] { halvex_oper.release("/f", &fi); });
  }
  return out.str();
}

std::string readdir_with(const Make& children) {
  answer_with("FSCallback", kReaddir, make_map({{"status", I(200)}}), "children", children);
  std::string names;
  int rc = 1;
  on_native_thread([&] {
    rc = call_slot(
        halvex_oper.readdir, "/", &names,
        [](void* buf, const char* name, const struct stat*, off_t, auto...) {
          *static_cast<std::string*>(buf) += std::string(name) + ",";
          // Zero tells the caller that there is room for more names; another value would stop the
          // listing early.
          return 0;
        },
        0, nullptr);
  });
  return std::to_string(rc) + " " + names;
}

std::string readlink_with(const char* key, const Make& value) {
  // Text and count agree by default, so each can be varied alone: a bytesRead of 3 cuts "abcde" to
  // "abc", while leaving it out gives the whole text.
  answer_with("ReadLink", -1,
              make_map({{"status", I(200)}, {"bytesRead", I(5)}, {"linkPath", S("abcde")}}), key,
              value);
  // The start text shows whether a failed call wrote to the buffer.
  char buf[16] = "untouched";
  int rc = 1;
  on_native_thread([&] { rc = halvex_oper.readlink("/l", buf, sizeof buf); });
  return std::to_string(rc) + " " + buf;
}

std::string read_with(const Make& count) {
  // The store offers eight bytes, as many as the buffer holds, so only the count decides how many
  // arrive. A count of 3 gives "3 abc....."; the dots show that the rest of the buffer was not
  // written.
  read_bytes("abcdefgh");
  answer_with("ReadFileData", -1, make_map({{"status", I(200)}}), "bytesRead", count);
  char buf[8];
  std::memset(buf, '.', sizeof buf);
  struct fuse_file_info fi {};
  int rc = 1;
  on_native_thread([&] { rc = halvex_oper.read("/f", buf, sizeof buf, 0, &fi); });
  // The buffer has no terminating zero, so the length is given explicitly.
  return std::to_string(rc) + " " + std::string(buf, sizeof buf);
}

std::string write_with(const Make& count) {
  // The row answers 2 for three bytes offered, so the result must come from the answer and not
  // from the request size.
  answer_with("WriteFileData", -1, make_map({{"status", I(200)}}), "bytesWritten", count);
  struct fuse_file_info fi {};
  int rc = 1;
  on_native_thread([&] { rc = halvex_oper.write("/f", "abc", 3, 0, &fi); });
  return std::to_string(rc);
}

// Every host operation against answers that would all succeed, with `status` and `error` as
// given; the results by operation.
std::string everything_with(const Make& status, const Make& error) {
  // Adds status and error to the keys an operation needs by itself. A maker that returns null
  // leaves its key out, and this is how the absent case reaches each operation.
  auto answer_each = [&](const char* method, jint op, std::initializer_list<Entry> rest) {
    jobject map = make_map(rest);
    put(map, "status", status());
    answer_with(method, op, map, "error", error);
  };
  for (jint op : {kGetattr, kStatfs, kUtimens, kTruncate, kMkdir, kDelete, kRename, kSymlink, kOpen,
                  kCreate, kRelease}) {
    answer_each("FSCallback", op, {});
  }
  // These operations need more than a status to succeed: readdir fails without a list, and read
  // and write return -1 without a count. With the keys filled in, status and error alone decide
  // the outcome.
  answer_each("FSCallback", kReaddir, {{"children", collection("java/util/ArrayList", {})}});
  answer_each("ReadLink", -1, {{"bytesRead", I(1)}, {"linkPath", S("t")}});
  answer_each("ReadFileData", -1, {{"bytesRead", I(3)}});
  answer_each("WriteFileData", -1, {{"bytesWritten", I(3)}});
  std::ostringstream out;
  // All answers are in place before the first operation runs, and each operation runs on a native
  // thread of its own, so attachment is checked for each one too.
  for (const OpCase& op : host_operations()) {
    int rc = 1;
    on_native_thread([&] { rc = op.run(); });
    out << op.name << "=" << rc << " ";
  }
  return out.str();
}

// The results of everything_with when every request fails, with `mapped` for the error code.
std::string all_failed(int mapped) {
  std::ostringstream out;
  // Walks the same list in the same order as everything_with, so the two texts can be compared as
  // they are.
  for (const OpCase& op : host_operations()) {
    int rc = mapped;
    if (op.name == "mkdir" || op.name == "symlink") rc = -EACCES;  // deliberate, whatever the code
    if (op.name == "readlink") rc = -EIO;
    // A failed release still returns 0, so the host's error code does not show in its result.
    if (op.name == "release") rc = 0;
    out << op.name << "=" << rc << " ";
  }
  return out.str();
}

std::string all_succeeded() {
  std::ostringstream out;
  for (const OpCase& op : host_operations()) {
    // The 3 is the byte count that everything_with puts into the read and write answers; the other
    // operations report success as 0.
    out << op.name << "=" << (op.name == "read" || op.name == "write" ? 3 : 0) << " ";
  }
  return out.str();
}

// ---- the table ----

// What the contract wants under a key.
enum class Kind { kInt, kLong, kFlag, kText, kList };

// Which of a row's outcomes a value must give.
enum class Outcome { kAbsent, kTyped, kRejected };

// One value to send, with the column of the row it must lead to. The maker is run only inside a
// probe, when the VM is up.
struct Shape {
  std::string label;
  Make make;
  Outcome outcome;
};

// One key of the contract, with the operation that reads it and the exact text expected for each
// outcome. The probe sets the answer, runs the operation and returns its result as text.
struct Row {
  std::string name;
  Kind kind;
  jlong number;      // the value sent as a Number (kInt, kLong), or unused
  const char* text;  // the value sent as a String (kText), or unused
  std::function<std::string(const Make&)> probe;
  std::string absent;    // the key left out
  std::string typed;     // the contract's class holding `number`, `text`, false or ["a", "b"]
  std::string rejected;  // a kText or kList value of any other class
};

std::vector<Shape> shapes(const Row& row) {
  // Copied out so that the makers hold the number itself and do not refer back to the row.
  const jlong n = row.number;
  const auto as_text = [n] { return std::to_string(n); };
  // The order matters: the text and list case below changes the second entry by its index.
  std::vector<Shape> out = {
      {"absent", [] { return nullptr; }, Outcome::kAbsent},
      {"Object", [] { return new_object("java/lang/Object"); }, Outcome::kAbsent},
  };
  switch (row.kind) {
    case Kind::kInt:
    case Kind::kLong:
      out.push_back({"Integer", [n] { return I(static_cast<jint>(n)); }, Outcome::kTyped});
      out.push_back({"Long", [n] { return L(n); }, Outcome::kTyped});
      // The fraction shows that the value is cut and not rounded: 200.75 must read as 200, where
      // rounding would give 201 and turn a success into something else.
      out.push_back(
          {"Double", [n] { return boxed_double(static_cast<double>(n) + 0.75); }, Outcome::kTyped});
      // The digits are the right number as text, so a reader that parsed strings would give the
      // typed result and fail here.
      out.push_back({"String", [as_text] { return S(as_text().c_str()); }, Outcome::kAbsent});
      out.push_back({"Boolean", [] { return B(true); }, Outcome::kAbsent});
      break;
    case Kind::kFlag:
      // False is sent because a missing "writable" gives 100666, the same as true would; only
      // false, with 100444, proves that the flag was read. The other values below are false-like
      // as well, so converting them loosely would give 100444 where 100666 is expected.
      out.push_back({"Boolean", [] { return B(false); }, Outcome::kTyped});
      out.push_back({"Integer", [] { return I(0); }, Outcome::kAbsent});
      out.push_back({"Long", [] { return L(0); }, Outcome::kAbsent});
      out.push_back({"Double", [] { return boxed_double(0); }, Outcome::kAbsent});
      out.push_back({"String", [] { return S("false"); }, Outcome::kAbsent});
      break;
    case Kind::kText:
    case Kind::kList:
      // A plain Object counts as absent for numbers and flags, but here a present value of the
      // wrong class is an error. For "handle" the two differ: absent gives 0 with a null fh,
      // rejected gives -5 with fh untouched.
      out[1].outcome = Outcome::kRejected;
      out.push_back({"Integer", [] { return I(1); }, Outcome::kRejected});
      out.push_back({"Long", [] { return L(1); }, Outcome::kRejected});
      out.push_back({"Double", [] { return boxed_double(1); }, Outcome::kRejected});
      out.push_back({"Boolean", [] { return B(true); }, Outcome::kRejected});
      // Holds characters but is not a String, so a check for text-like objects in general would be
      // too loose.
      out.push_back({"StringBuilder", [] { return new_object("java/lang/StringBuilder"); },
                     Outcome::kRejected});
      out.push_back({"byte[]", [] { return static_cast<jobject>(env()->NewByteArray(3)); },
                     Outcome::kRejected});
      break;
  }
  if (row.kind == Kind::kText) {
    const char* text = row.text;
    out.push_back({"String", [text] { return S(text); }, Outcome::kTyped});
  }
  if (row.kind == Kind::kList) {
    out.push_back({"List",
                   [] {
                     return collection("java/util/ArrayList", {S("a"), S("b")});
                   },
                   Outcome::kTyped});
    // A second List class, with foreign elements and a null between the names. The result must
    // still be "a,b,": stopping at the first wrong element would give only "a,".
    out.push_back({"List of mixed elements",
                   [] {
                     return collection("java/util/LinkedList",
                                       {S("a"), I(1), nullptr, new_object("java/lang/Object"),
                                        S("b"), new_object("java/lang/StringBuilder")});
                   },
                   Outcome::kTyped});  // only the Strings are names
    out.push_back({"String", [] { return S("a"); }, Outcome::kRejected});
    // The array and the set below hold valid names, yet neither is a List, so being a container of
    // Strings is not enough.
    out.push_back({"String[]", string_array, Outcome::kRejected});
    out.push_back({"Set",
                   [] {
                     return collection("java/util/TreeSet", {S("a"), S("b")});
                   },
                   Outcome::kRejected});
  }
  return out;
}

std::vector<Row> rows() {
  // The status row sends error 7 along with each status. A status that can't be read must give
  // -EEXIST, which shows that the error code is used on failure, while a status of 200 must
  // succeed in spite of it. The error row does the reverse: the status stays at 500, and a missing
  // code gives -EIO.
  const Make status_failed = [] { return I(500); };
  const Make error_exists = [] { return I(7); };
  // Binds the key, so that what is left is a function of the value alone, as Row::probe needs. The
  // key pointer is kept, not copied, so pass string literals.
  auto getattr = [](const char* key) {
    return [key](const Make& v) { return getattr_with(key, v); };
  };
  auto statfs = [](const char* key) {
    return [key](const Make& v) { return statfs_with(key, v); };
  };
  auto readlink = [](const char* key) {
    return [key](const Make& v) { return readlink_with(key, v); };
  };
  // Number and flag rows leave the last column empty, since their shapes are never rejected. The
  // sent values differ from the defaults of the probes: a type of 1 turns the file into a
  // directory, "0 40555 0 2,3,4", with size 0 in place of 11, and a last_modified of 5000 changes
  // the first time from 2 to 5.
  return {
      {"status", Kind::kInt, 200, nullptr,
       [=](const Make& v) { return everything_with(v, error_exists); }, all_failed(-EEXIST),
       all_succeeded(), ""},
      {"error", Kind::kInt, 7, nullptr,
       [=](const Make& v) { return everything_with(status_failed, v); }, all_failed(-EIO),
       all_failed(-EEXIST), ""},
      {"type", Kind::kInt, 1, nullptr, getattr("type"), "0 0 0 2,3,4", "0 40555 0 2,3,4", ""},
      {"writable", Kind::kFlag, 0, nullptr, getattr("writable"), "0 100666 11 2,3,4",
       "0 100444 11 2,3,4", ""},
      {"last_modified", Kind::kLong, 5000, nullptr, getattr("last_modified"), "0 100444 11 0,3,4",
       "0 100444 11 5,3,4", ""},
      {"last_accessed", Kind::kLong, 5000, nullptr, getattr("last_accessed"), "0 100444 11 2,0,4",
       "0 100444 11 2,5,4", ""},
      {"creation_time", Kind::kLong, 5000, nullptr, getattr("creation_time"), "0 100444 11 2,3,0",
       "0 100444 11 2,3,5", ""},
      {"size_of_a_file", Kind::kLong, 7, nullptr,
       [](const Make& v) { return getattr_with("size", v); }, "0 100444 -1 2,3,4",
       "0 100444 7 2,3,4", ""},
      {"size_of_the_filesystem", Kind::kLong, 9, nullptr, statfs("size"), "0 1024 -1 40 40",
       "0 1024 9 40 40", ""},
      {"kbLeft", Kind::kLong, 8, nullptr, statfs("kbLeft"), "0 1024 100 -1 -1", "0 1024 100 8 8",
       ""},
      {"handle", Kind::kText, 0, "h", open_with, "open=0 fh=null create=0 fh=null",
       "open=0 fh=stored create=0 fh=stored", "open=-5 fh=untouched create=-5 fh=untouched"},
      {"children", Kind::kList, 0, nullptr, readdir_with, "-5 ", "0 a,b,", "-5 "},
      {"bytesRead_of_read", Kind::kInt, 3, nullptr, read_with, "-1 ........", "3 abc.....", ""},
      {"bytesRead_of_readlink", Kind::kInt, 3, nullptr, readlink("bytesRead"), "0 abcde", "0 abc",
       ""},
      {"bytesWritten", Kind::kInt, 2, nullptr, write_with, "-1", "2", ""},
      {"linkPath", Kind::kText, 0, "vwxyz", readlink("linkPath"), "-5 untouched", "0 vwxyz",
       "-5 untouched"},
  };
}

// SetUp runs once per row, so the shapes of a row share one store; each probe sets the answers it
// depends on before it runs.
class Shapes : public Scripted<>, public ::testing::WithParamInterface<Row> {};

TEST_P(Shapes, EachClassGivesTheValueOrTheAbsentKeyResult) {
  const Row& row = GetParam();
  for (const Shape& shape : shapes(row)) {
    // Names the row and the shape in a failure message, as the compared texts alone would not tell
    // which class was sent.
    SCOPED_TRACE(row.name + " as " + shape.label);
    const std::string& expected = shape.outcome == Outcome::kAbsent  ? row.absent
                                  : shape.outcome == Outcome::kTyped ? row.typed
                                                                     : row.rejected;
    // EXPECT and not ASSERT, so one failing class does not hide the results of those after it.
    EXPECT_EQ(row.probe(shape.make), expected);
  }
}

// The rows are built when the tests are registered, before any SetUp, so they may hold makers but
// no Java objects. Row names become test names: they must be unique and consist of letters, digits
// and underscores, and the two size keys therefore have names of their own.
INSTANTIATE_TEST_SUITE_P(EveryKey, Shapes, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
