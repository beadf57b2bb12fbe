// The watch tree's kernel calls on the real inotify instance and file system.
#include "kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace folderwatch {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

// A path longer than the kernel takes in one piece is opened one component at a time.
Fd Inotify::open_dir(const std::string& path) {
  if (path.size() < PATH_MAX) return Fd(open(path.c_str(), kDirFlags));
  Fd dir(open(path[0] == '/' ? "/" : ".", kDirFlags));
  for (size_t start = 0; dir && start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start)
      dir = Fd(openat(dir.get(), path.substr(start, end - start).c_str(), kDirFlags));
    start = end + 1;
  }
  return dir;
}

Fd Inotify::open_child(int dir, const std::string& name) {
  return Fd(openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW));
}

std::optional<DirId> Inotify::identify(int dir) {
  struct stat info;
  if (fstat(dir, &info) != 0) return std::nullopt;
  return DirId{info.st_dev, info.st_ino};
}

// Read through a descriptor of its own, which the listing owns, so that `dir` stays usable.
std::vector<std::string> Inotify::subdirs(int dir) {
  std::vector<std::string> names;
  Fd own(openat(dir, ".", kDirFlags));
  DIR* list = own ? fdopendir(own.get()) : nullptr;
  if (list == nullptr) return names;
  own.release();
  while (const dirent* ent = readdir(list)) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    if (ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN) names.emplace_back(ent->d_name);
  }
  closedir(list);
  return names;
}

// Through /proc/self/fd, so that no path length limit applies.
int Inotify::add_watch(int dir) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  return inotify_add_watch(fd_.get(), link, kMask);
}

void Inotify::remove_watch(int wd) { inotify_rm_watch(fd_.get(), wd); }

bool Inotify::is_dir(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace folderwatch
