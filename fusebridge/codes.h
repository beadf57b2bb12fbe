// The codes the bridge and the host exchange: operations, answer statuses and error codes under
// their contract names. The host class FileSystemCallback defines them; these are the values of
// the header javac writes from it, so a code changed there changes here.
#pragma once

#include <jni.h>

#include "com_halvex_filesystem_FileSystemCallback.h"

namespace halvex {

constexpr jint FS_OP_STATFS = com_halvex_filesystem_FileSystemCallback_FS_OP_STATFS;
constexpr jint FS_OP_OPEN = com_halvex_filesystem_FileSystemCallback_FS_OP_OPEN;
constexpr jint FS_OP_CREATE = com_halvex_filesystem_FileSystemCallback_FS_OP_CREATE;
constexpr jint FS_OP_MKDIR = com_halvex_filesystem_FileSystemCallback_FS_OP_MKDIR;
constexpr jint FS_OP_DELETE = com_halvex_filesystem_FileSystemCallback_FS_OP_DELETE;
constexpr jint FS_OP_RENAME = com_halvex_filesystem_FileSystemCallback_FS_OP_RENAME;
constexpr jint FS_OP_RELEASE = com_halvex_filesystem_FileSystemCallback_FS_OP_RELEASE;
constexpr jint FS_OP_READDIR = com_halvex_filesystem_FileSystemCallback_FS_OP_READDIR;
constexpr jint FS_OP_GETATTR = com_halvex_filesystem_FileSystemCallback_FS_OP_GETATTR;
constexpr jint FS_OP_UTIMENS = com_halvex_filesystem_FileSystemCallback_FS_OP_UTIMENS;
constexpr jint FS_OP_TRUNCATE = com_halvex_filesystem_FileSystemCallback_FS_OP_TRUNCATE;
constexpr jint FS_OP_SYMLINK = com_halvex_filesystem_FileSystemCallback_FS_OP_SYMLINK;

constexpr jint FS_STATUS_OK = com_halvex_filesystem_FileSystemCallback_FS_STATUS_OK;
constexpr jint FS_STATUS_NOT_FOUND = com_halvex_filesystem_FileSystemCallback_FS_STATUS_NOT_FOUND;

constexpr jint FS_ERR_IO = com_halvex_filesystem_FileSystemCallback_FS_ERR_IO;
constexpr jint FS_ERR_TIMEDOUT = com_halvex_filesystem_FileSystemCallback_FS_ERR_TIMEDOUT;
constexpr jint FS_ERR_INTR = com_halvex_filesystem_FileSystemCallback_FS_ERR_INTR;
constexpr jint FS_ERR_ISDIR = com_halvex_filesystem_FileSystemCallback_FS_ERR_ISDIR;
constexpr jint FS_ERR_NXIO = com_halvex_filesystem_FileSystemCallback_FS_ERR_NXIO;
constexpr jint FS_ERR_NOSPC = com_halvex_filesystem_FileSystemCallback_FS_ERR_NOSPC;
constexpr jint FS_ERR_ACCES = com_halvex_filesystem_FileSystemCallback_FS_ERR_ACCES;
constexpr jint FS_ERR_EXIST = com_halvex_filesystem_FileSystemCallback_FS_ERR_EXIST;

}  // namespace halvex
