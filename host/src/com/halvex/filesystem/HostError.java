package com.halvex.filesystem;

import java.util.Optional;

/**
 * The error codes of a failure answer (its {@link AnswerKeys#ERROR}), each named for the errno
 * the bridge answers the kernel with; the codes are those of {@link FileSystemCallback}.
 */
public enum HostError {
    EIO(FileSystemCallback.FS_ERR_IO),
    ETIMEDOUT(FileSystemCallback.FS_ERR_TIMEDOUT),
    EINTR(FileSystemCallback.FS_ERR_INTR),
    EISDIR(FileSystemCallback.FS_ERR_ISDIR),
    ENXIO(FileSystemCallback.FS_ERR_NXIO),
    ENOSPC(FileSystemCallback.FS_ERR_NOSPC),
    EACCES(FileSystemCallback.FS_ERR_ACCES),
    EEXIST(FileSystemCallback.FS_ERR_EXIST);

    /** The code an answer carries. */
    public final int code;

    HostError(int code) {
        this.code = code;
    }

    /** The error of a code; empty for one the contract does not name (the bridge answers EIO). */
    public static Optional<HostError> forCode(int code) {
        for (HostError error : values()) {
            if (error.code == code) {
                return Optional.of(error);
            }
        }
        return Optional.empty();
    }
}
