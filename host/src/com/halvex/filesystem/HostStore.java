package com.halvex.filesystem;

import java.util.Map;

/**
 * What serves the mounted filesystem. Each method receives exactly what the native bridge sends
 * and answers with the result map of the contract (see {@link FileSystemCallback} for the codes
 * and {@link AnswerKeys} for the keys). Calls arrive from many native threads at once.
 *
 * <p>Most stores are better written on {@link BaseStore} (one method per operation, exceptions
 * for failures) or {@link ReadOnlyStore} (reads only); {@link ReadOnlyView} refuses every change
 * to any store, and {@link TracingStore} reports every call.
 */
public interface HostStore {
    /**
     * A request with an op code.
     *
     * @param op one of the FS_OP_* codes of {@link FileSystemCallback}
     * @param path the absolute path in the mount
     * @param arg the op's argument, null where it has none
     * @return the answer: a status and what the op answers
     */
    Map<String, Object> fsCallback(int op, String path, Object arg);

    /**
     * The target of a symbolic link.
     *
     * @param path the link's path in the mount
     * @param size the size of the kernel's buffer, terminating NUL included
     * @return the answer: a status, linkPath and bytesRead (the target's length in bytes)
     */
    Map<String, Object> readLink(String path, int size);

    /**
     * Reads from an open file.
     *
     * <p>With {@code halvex.fuse.attach=worker} the bridge may give one thread's reads the same
     * array again and again: it is valid only during this call, may hold bytes of an earlier read
     * beyond what this read fills, and a store that keeps its contents must copy them.
     *
     * @param handle what open or create answered
     * @param buffer where the bytes go, from index 0
     * @param size the most bytes to read
     * @param offset the position in the file
     * @return the answer: a status and bytesRead, 0 at or beyond the end of the file
     */
    Map<String, Object> readFileData(String handle, byte[] buffer, int size, long offset);

    /**
     * Writes to an open file.
     *
     * @param handle what open or create answered
     * @param buffer the bytes, from index 0
     * @param size how many bytes of the buffer to write
     * @param offset the position in the file
     * @return the answer: a status and bytesWritten
     */
    Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset);
}
