package com.halvex.filesystem;

import java.util.Optional;

/**
 * The error codes of a failure answer (its {@link AnswerKeys#ERROR}), each named for the errno
 * the bridge answers the kernel with; the codes are those of {@link FileSystemCallback}.
 */
public enum HostError {
    /** An I/O error: also the answer to a fault of the store. */
    EIO(FileSystemCallback.FS_ERR_IO),
    /** The request timed out. */
    ETIMEDOUT(FileSystemCallback.FS_ERR_TIMEDOUT),
    /** The request was interrupted. */
    EINTR(FileSystemCallback.FS_ERR_INTR),
    /** The path is a directory where a file is needed. */
    EISDIR(FileSystemCallback.FS_ERR_ISDIR),
    /** No such device or address. */
    ENXIO(FileSystemCallback.FS_ERR_NXIO),
    /** No space left: also the answer when the heap ran out in a request. */
    ENOSPC(FileSystemCallback.FS_ERR_NOSPC),
    /**
     * Permission denied: also what a read-only store answers to a change, since the codes have no
     * EROFS.
     */
    EACCES(FileSystemCallback.FS_ERR_ACCES),
    /** The entry exists. */
    EEXIST(FileSystemCallback.FS_ERR_EXIST);

    /** The code an answer carries. */
    public final int code;

    HostError(int code) {
        this.code = code;
    }

    /**
     * The error of a code.
     *
     * @param code an answer's error code
     * @return its error; empty for a code the contract does not name (the bridge answers EIO)
     */
    public static Optional<HostError> forCode(int code) {
        for (HostError error : values()) {
            if (error.code == code) {
                return Optional.of(error);
            }
        }
        return Optional.empty();
    }
}
