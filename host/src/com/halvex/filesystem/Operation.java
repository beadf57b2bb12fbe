package com.halvex.filesystem;

/** The host calls the bridge makes: the op codes of FSCallback and the three direct methods. */
public enum Operation {
    STATFS(FileSystemCallback.FS_OP_STATFS, "statfs"),
    OPEN(FileSystemCallback.FS_OP_OPEN, "open"),
    CREATE(FileSystemCallback.FS_OP_CREATE, "create"),
    MKDIR(FileSystemCallback.FS_OP_MKDIR, "mkdir"),
    DELETE(FileSystemCallback.FS_OP_DELETE, "delete"),
    RENAME(FileSystemCallback.FS_OP_RENAME, "rename"),
    RELEASE(FileSystemCallback.FS_OP_RELEASE, "release"),
    READDIR(FileSystemCallback.FS_OP_READDIR, "readdir"),
    GETATTR(FileSystemCallback.FS_OP_GETATTR, "getattr"),
    UTIMENS(FileSystemCallback.FS_OP_UTIMENS, "utimens"),
    TRUNCATE(FileSystemCallback.FS_OP_TRUNCATE, "truncate"),
    SYMLINK(FileSystemCallback.FS_OP_SYMLINK, "symlink"),
    READLINK(-1, "readlink"),
    READ(-1, "read"),
    WRITE(-1, "write");

    private static final Operation[] BY_CODE = new Operation[FileSystemCallback.FS_OP_SYMLINK + 1];

    static {
        for (Operation op : values()) {
            if (op.code >= 0) {
                BY_CODE[op.code] = op;
            }
        }
    }

    /** The FSCallback op code, or -1 for ReadLink, ReadFileData and WriteFileData. */
    public final int code;
    /** Lower-case name, as traces print it. */
    public final String label;

    Operation(int code, String label) {
        this.code = code;
        this.label = label;
    }

    /** The operation of an FSCallback op code, or null for a code the contract does not use. */
    public static Operation forCode(int code) {
        return code >= 0 && code < BY_CODE.length ? BY_CODE[code] : null;
    }
}
