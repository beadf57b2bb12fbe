package com.halvex.filesystem;

import java.util.Map;
import java.util.Objects;

/**
 * The static entry points that the native bridge calls for every filesystem request, forwarded
 * to the installed {@link HostStore}.
 */
public final class FileSystemCallback {
    public static final int FS_OP_STATFS = 0;
    public static final int FS_OP_OPEN = 1;
    public static final int FS_OP_CREATE = 2;
    public static final int FS_OP_MKDIR = 3;
    public static final int FS_OP_DELETE = 4;
    public static final int FS_OP_RENAME = 5;
    public static final int FS_OP_RELEASE = 6;
    public static final int FS_OP_READDIR = 9;
    public static final int FS_OP_GETATTR = 10;
    public static final int FS_OP_UTIMENS = 11;
    public static final int FS_OP_TRUNCATE = 12;
    public static final int FS_OP_SYMLINK = 20;

    public static final int FS_STATUS_OK = 200;
    public static final int FS_STATUS_NOT_FOUND = 404;

    public static final int FS_ERR_IO = 0;
    public static final int FS_ERR_TIMEDOUT = 1;
    public static final int FS_ERR_INTR = 2;
    public static final int FS_ERR_ISDIR = 3;
    public static final int FS_ERR_NXIO = 4;
    public static final int FS_ERR_NOSPC = 5;
    public static final int FS_ERR_ACCES = 6;
    public static final int FS_ERR_EXIST = 7;

    private static volatile HostStore store;

    private FileSystemCallback() {}

    public static void setStore(HostStore newStore) {
        store = Objects.requireNonNull(newStore);
    }

    public static HostStore store() {
        return store;
    }

    public static Map<String, Object> FSCallback(int op, String path, Object arg) {
        return store.fsCallback(op, path, arg);
    }

    public static Map<String, Object> ReadLink(String path, int size) {
        return store.readLink(path, size);
    }

    public static Map<String, Object> ReadFileData(String handle, byte[] buffer, int size, long offset) {
        return store.readFileData(handle, buffer, size, offset);
    }

    public static Map<String, Object> WriteFileData(String handle, byte[] buffer, int size, long offset) {
        return store.writeFileData(handle, buffer, size, offset);
    }
}
