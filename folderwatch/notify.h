// The folder watcher's internal interface between the monitor and registry (notify) and the
// host relay and JNI entry points (notify_jni).
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "export.h"

// Operation codes of FWCallback, as the host class FolderWatcher defines them.
#include "com_halvex_folderwatcher_FolderWatcher.h"
enum : int {
  WATCH_OP_CREATE = com_halvex_folderwatcher_FolderWatcher_WATCH_OP_CREATE,
  WATCH_OP_DELETE = com_halvex_folderwatcher_FolderWatcher_WATCH_OP_DELETE,
  WATCH_OP_MODIFY = com_halvex_folderwatcher_FolderWatcher_WATCH_OP_MODIFY,
  WATCH_OP_MOVE = com_halvex_folderwatcher_FolderWatcher_WATCH_OP_MOVE,
};

// The VM that every relay attaches to; stored by init before the monitor starts.
extern std::atomic<JavaVM*> v_jvm;

// The narrow rescan request, which a host may offer: ForceScanPath(long folderId, String path)
// names the subtree, relative to the folder's root, whose view may be behind. Not exported.
bool HostScansPaths();
bool ForceScanPath(int64_t folderId, const char* path);

// Why the calling thread's last addFolder answered 0, for the host to ask; empty after one that
// answered 1. Not exported.
std::string& add_folder_failure();

extern "C" {

// Host relay (notify_jni).
HALVEX_EXPORT bool EventInit();
HALVEX_EXPORT bool RelayOP(int operation, int64_t folderId, const char* path, const char* newPath);
HALVEX_EXPORT bool ForceScan(int64_t folderId);

// Registry and monitor (notify).
HALVEX_EXPORT int addFolder(const char* path, int64_t id);
HALVEX_EXPORT int removeFolder(int64_t id);
HALVEX_EXPORT int inotifytools_remove_recursively(const char* path);
HALVEX_EXPORT int monitorStart();
HALVEX_EXPORT int monitorStop();
HALVEX_EXPORT void* monitorThread(void* unused);

}  // extern "C"
