package com.halvex.filesystem;

import java.lang.annotation.Native;
import java.util.Map;
import java.util.Objects;

/**
 * The static entry points that the native bridge calls for every filesystem request, forwarded
 * to the installed {@link HostStore}, and the codes of the requests and answers.
 *
 * <p>Paths are absolute in the mount ("/" is its root). A name byte that is not part of valid
 * UTF-8 arrives as the lone surrogate U+DC00 + byte and is written back the same way (see
 * {@link FileNames}). A store that extends {@link BaseStore} or {@link ReadOnlyStore} never sees
 * these codes.
 */
public final class FileSystemCallback {
    // The contract's codes. @Native puts them in the header javac -h writes, which the bridge
    // compiles against, so the two sides cannot disagree.
    /** Space of the store: answers size and kbLeft. */
    @Native public static final int FS_OP_STATFS = 0;
    /** Opens an existing file; the argument is the {@link Access} mode "0", "1" or "2". */
    @Native public static final int FS_OP_OPEN = 1;
    /** Creates an empty file and opens it for reading and writing. */
    @Native public static final int FS_OP_CREATE = 2;
    /** Makes a directory. */
    @Native public static final int FS_OP_MKDIR = 3;
    /** Removes a file, a link or an empty directory (unlink and rmdir alike). */
    @Native public static final int FS_OP_DELETE = 4;
    /** Renames the path to the argument, a path; an existing target is replaced. */
    @Native public static final int FS_OP_RENAME = 5;
    /** Closes a handle; the argument is the handle. */
    @Native public static final int FS_OP_RELEASE = 6;
    /** Lists a directory: answers children. */
    @Native public static final int FS_OP_READDIR = 9;
    /** Describes an entry: answers type, writable, the three times and size. */
    @Native public static final int FS_OP_GETATTR = 10;
    /** Sets the times; the argument is a map of last_accessed and last_modified. */
    @Native public static final int FS_OP_UTIMENS = 11;
    /** Sets a file's length; the argument is a map of size. */
    @Native public static final int FS_OP_TRUNCATE = 12;
    /** Makes a symbolic link at the path; the argument is its target. */
    @Native public static final int FS_OP_SYMLINK = 20;

    /** The status of a successful answer. */
    @Native public static final int FS_STATUS_OK = 200;
    /** The status of an answer for a path that names nothing: the kernel gets ENOENT. */
    @Native public static final int FS_STATUS_NOT_FOUND = 404;

    /** EIO, an I/O error; also what every code not named here becomes. */
    @Native public static final int FS_ERR_IO = 0;
    /** ETIMEDOUT. */
    @Native public static final int FS_ERR_TIMEDOUT = 1;
    /** EINTR. */
    @Native public static final int FS_ERR_INTR = 2;
    /** EISDIR. */
    @Native public static final int FS_ERR_ISDIR = 3;
    /** ENXIO. */
    @Native public static final int FS_ERR_NXIO = 4;
    /** ENOSPC, no space left. */
    @Native public static final int FS_ERR_NOSPC = 5;
    /** EACCES, permission denied. */
    @Native public static final int FS_ERR_ACCES = 6;
    /** EEXIST, the entry exists. */
    @Native public static final int FS_ERR_EXIST = 7;

    private static volatile HostStore store;

    private FileSystemCallback() {}

    /**
     * Installs the store that serves every later request; requests already running finish on
     * the store they started on. Install one before mounting.
     *
     * @param newStore the store, not null
     */
    public static void setStore(HostStore newStore) {
        store = Objects.requireNonNull(newStore);
    }

    /** {@return the installed store, or null before the first {@link #setStore}} */
    public static HostStore store() {
        return store;
    }

    /**
     * Every request that has an op code.
     *
     * @param op one of the FS_OP_* codes
     * @param path the absolute path in the mount, "/" for its root
     * @param arg the op's argument: see each FS_OP_* code; null where it has none
     * @return the answer, as {@link HostStore#fsCallback}
     */
    public static Map<String, Object> FSCallback(int op, String path, Object arg) {
        return store.fsCallback(op, path, arg);
    }

    /**
     * The target of a symbolic link.
     *
     * @param path the link's path in the mount
     * @param size the size of the kernel's buffer, terminating NUL included
     * @return the answer, as {@link HostStore#readLink}
     */
    public static Map<String, Object> ReadLink(String path, int size) {
        return store.readLink(path, size);
    }

    /**
     * Reads from an open file.
     *
     * @param handle what open or create answered
     * @param buffer where the bytes go, from index 0
     * @param size the most bytes to read
     * @param offset the position in the file
     * @return the answer, as {@link HostStore#readFileData}
     */
    public static Map<String, Object> ReadFileData(String handle, byte[] buffer, int size, long offset) {
        return store.readFileData(handle, buffer, size, offset);
    }

    /**
     * Writes to an open file.
     *
     * @param handle what open or create answered
     * @param buffer the bytes, from index 0
     * @param size how many bytes of the buffer to write
     * @param offset the position in the file
     * @return the answer, as {@link HostStore#writeFileData}
     */
    public static Map<String, Object> WriteFileData(String handle, byte[] buffer, int size, long offset) {
        return store.writeFileData(handle, buffer, size, offset);
    }
}
