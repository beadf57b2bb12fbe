package com.halvex.filesystem;

/** The host calls the bridge makes: the op codes of FSCallback and the three direct methods. */
public enum Operation {
    /** {@link FileSystemCallback#FS_OP_STATFS}. */
    STATFS(FileSystemCallback.FS_OP_STATFS, "statfs"),
    /** {@link FileSystemCallback#FS_OP_OPEN}. */
    OPEN(FileSystemCallback.FS_OP_OPEN, "open"),
    /** {@link FileSystemCallback#FS_OP_CREATE}. */
    CREATE(FileSystemCallback.FS_OP_CREATE, "create"),
    /** {@link FileSystemCallback#FS_OP_MKDIR}. */
    MKDIR(FileSystemCallback.FS_OP_MKDIR, "mkdir"),
    /** {@link FileSystemCallback#FS_OP_DELETE}. */
    DELETE(FileSystemCallback.FS_OP_DELETE, "delete"),
    /** {@link FileSystemCallback#FS_OP_RENAME}. */
    RENAME(FileSystemCallback.FS_OP_RENAME, "rename"),
    /** {@link FileSystemCallback#FS_OP_RELEASE}. */
    RELEASE(FileSystemCallback.FS_OP_RELEASE, "release"),
    /** {@link FileSystemCallback#FS_OP_READDIR}. */
    READDIR(FileSystemCallback.FS_OP_READDIR, "readdir"),
    /** {@link FileSystemCallback#FS_OP_GETATTR}. */
    GETATTR(FileSystemCallback.FS_OP_GETATTR, "getattr"),
    /** {@link FileSystemCallback#FS_OP_UTIMENS}. */
    UTIMENS(FileSystemCallback.FS_OP_UTIMENS, "utimens"),
    /** {@link FileSystemCallback#FS_OP_TRUNCATE}. */
    TRUNCATE(FileSystemCallback.FS_OP_TRUNCATE, "truncate"),
    /** {@link FileSystemCallback#FS_OP_SYMLINK}. */
    SYMLINK(FileSystemCallback.FS_OP_SYMLINK, "symlink"),
    /** {@link FileSystemCallback#ReadLink}. */
    READLINK(-1, "readlink"),
    /** {@link FileSystemCallback#ReadFileData}. */
    READ(-1, "read"),
    /** {@link FileSystemCallback#WriteFileData}. */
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

    /**
     * The operation of an FSCallback op code.
     *
     * @param code an FS_OP_* code
     * @return its operation, or null for a code the contract does not use
     */
    public static Operation forCode(int code) {
        return code >= 0 && code < BY_CODE.length ? BY_CODE[code] : null;
    }
}
