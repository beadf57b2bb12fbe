/*
 * Builds a table of named closures, each calling one slot of halvex_oper with fixed arguments and
 * returning its result. The records and buffers that a slot fills live inside its closure, so a
 * case holds no pointer into the stack of whoever built the table. Only the open-file operations
 * use the caller's fh, and the rest work on literal paths.
 */
#include "ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "fs.h"
#include "slots.h"

namespace halvex_test {

std::vector<OpCase> host_operations(unsigned long long fh) {
  // Captured by value and called anew in each run, because open and create take the record by
  // pointer and may overwrite fh. A second run therefore starts again from the number the caller
  // gave.
  auto file = [fh] {
    struct fuse_file_info fi {};
    fi.fh = fh;
    fi.flags = O_RDWR;
    return fi;
  };
  // clang-format off
  return {
      {"getattr", [] { struct stat st; return call_slot(halvex_oper.getattr, "/f", &st); }},
      {"statfs", [] { struct statvfs sv {}; return halvex_oper.statfs("/", &sv); }},
      {"utimens", [] { struct timespec tv[2] = {{1, 0}, {2, 0}}; return call_slot(halvex_oper.utimens, "/f", tv); }},
      {"truncate", [] { return call_slot(halvex_oper.truncate, "/f", 1); }},
      {"mkdir", [] { return halvex_oper.mkdir("/d", 0755); }},
      {"unlink", [] { return halvex_oper.unlink("/f"); }},
      {"rmdir", [] { return halvex_oper.rmdir("/d"); }},
      {"rename", [] { return call_slot(halvex_oper.rename, "/f", "/g"); }},
      {"symlink", [] { return halvex_oper.symlink("t", "/l"); }},
      {"readdir", [] {
         return call_slot(halvex_oper.readdir, "/", nullptr, [](void*, const char*, const struct stat*, off_t, auto...) { return 0; }, 0, nullptr);
       }},
      {"readlink", [] { char buf[16]; return halvex_oper.readlink("/l", buf, sizeof buf); }},
      {"open", [file] { auto fi = file(); return halvex_oper.open("/f", &fi); }},
      {"create", [file] { auto fi = file(); return halvex_oper.create("/f", 0644, &fi); }},
      {"read", [file] { auto fi = file(); char buf[8]; return halvex_oper.read("/f", buf, sizeof buf, 0, &fi); }},
      {"write", [file] { auto fi = file(); return halvex_oper.write("/f", "abc", 3, 0, &fi); }},
      {"release", [file] { auto fi = file(); return halvex_oper.release("/f", &fi); }},
  };
  // clang-format on
}

}  // namespace halvex_test
