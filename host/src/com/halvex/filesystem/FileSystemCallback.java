package com.halvex.filesystem;

import java.lang.annotation.Native;
import java.util.Map;
import java.util.Objects;

/**
 * The static entry points that the native bridge calls for every filesystem request, forwarded
 * to the installed {@link HostStore}.
 */
public final class FileSystemCallback {
    // The contract's codes. @Native puts them in the header javac -h writes, which the bridge
    // compiles against, so the two sides cannot disagree.
    @Native public static final int FS_OP_STATFS = 0;
    @Native public static final int FS_OP_OPEN = 1;
    @Native public static final int FS_OP_CREATE = 2;
    @Native public static final int FS_OP_MKDIR = 3;
    @Native public static final int FS_OP_DELETE = 4;
    @Native public static final int FS_OP_RENAME = 5;
    @Native public static final int FS_OP_RELEASE = 6;
    @Native public static final int FS_OP_READDIR = 9;
    @Native public static final int FS_OP_GETATTR = 10;
    @Native public static final int FS_OP_UTIMENS = 11;
    @Native public static final int FS_OP_TRUNCATE = 12;
    @Native public static final int FS_OP_SYMLINK = 20;

    @Native public static final int FS_STATUS_OK = 200;
    @Native public static final int FS_STATUS_NOT_FOUND = 404;

    @Native public static final int FS_ERR_IO = 0;
    @Native public static final int FS_ERR_TIMEDOUT = 1;
    @Native public static final int FS_ERR_INTR = 2;
    @Native public static final int FS_ERR_ISDIR = 3;
    @Native public static final int FS_ERR_NXIO = 4;
    @Native public static final int FS_ERR_NOSPC = 5;
    @Native public static final int FS_ERR_ACCES = 6;
    @Native public static final int FS_ERR_EXIST = 7;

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
