package com.halvex.filesystem;

/**
 * A refused request: carries the answer's status (404 or a failure) and the host error code.
 * Thrown by store code, turned into the answer map by {@link BaseStore}. It has no stack trace:
 * it is an answer, not a fault. Make one with {@link #notFound} or {@link #failure}.
 */
public final class StoreException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** The status of every failure answer but "not found". */
    public static final int FAILED = 500;

    /** The answer's status: {@link #FAILED} or {@link FileSystemCallback#FS_STATUS_NOT_FOUND}. */
    public final int status;
    /** The answer's error; not sent for "not found". */
    public final HostError error;

    private StoreException(int status, HostError error, String message) {
        super(message, null, false, false);  // control flow, not a fault: no stack trace
        this.status = status;
        this.error = error;
    }

    /**
     * The path names nothing: answered as 404 without an error code, which is ENOENT.
     *
     * @param path the path, for the message
     * @return the exception to throw
     */
    public static StoreException notFound(String path) {
        return new StoreException(FileSystemCallback.FS_STATUS_NOT_FOUND, HostError.EIO,
                "not found: " + path);
    }

    /**
     * A failure with a host error.
     *
     * @param error what the kernel gets as errno
     * @param message what went wrong, for traces and debugging
     * @return the exception to throw
     */
    public static StoreException failure(HostError error, String message) {
        return new StoreException(FAILED, error, message);
    }
}
