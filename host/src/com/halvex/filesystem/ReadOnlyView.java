package com.halvex.filesystem;

import java.util.HashMap;
import java.util.Map;

/**
 * Any store with every change refused: the store behind serves getattr, statfs, readdir, an open
 * for reading, release, readlink and read, and never sees the rest. Create, mkdir, delete,
 * rename, utimens, truncate, symlink, write, an open for writing and any op code the contract
 * does not name are answered {@link HostError#EACCES} ("Permission denied"; the contract's codes
 * have no EROFS). Getattr answers show every entry as not writable. This is the store behind a
 * read-only mount ({@code -o ro} on the command line).
 */
public final class ReadOnlyView extends ForwardingStore {
    /**
     * A view of {@code store} that refuses changes.
     *
     * @param store the store that serves the reads, not null
     */
    public ReadOnlyView(HostStore store) {
        super(store);
    }

    @Override
    public Map<String, Object> fsCallback(int op, String path, Object arg) {
        if (changes(op, arg)) {
            return BaseStore.failure(HostError.EACCES);
        }
        Map<String, Object> answer = super.fsCallback(op, path, arg);
        return op == FileSystemCallback.FS_OP_GETATTR ? notWritable(answer) : answer;
    }

    @Override
    public Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset) {
        return BaseStore.failure(HostError.EACCES);
    }

    private static boolean changes(int op, Object arg) {
        return switch (op) {
            case FileSystemCallback.FS_OP_OPEN -> !"0".equals(arg);
            case FileSystemCallback.FS_OP_GETATTR, FileSystemCallback.FS_OP_STATFS,
                    FileSystemCallback.FS_OP_READDIR, FileSystemCallback.FS_OP_RELEASE -> false;
            default -> true;
        };
    }

    /** A copy of a successful answer with the flag off (an absent flag shows as writable). */
    private static Map<String, Object> notWritable(Map<String, Object> answer) {
        if (answer == null || !Integer.valueOf(FileSystemCallback.FS_STATUS_OK).equals(answer.get(AnswerKeys.STATUS))) {
            return answer;
        }
        Map<String, Object> shown = new HashMap<>(answer);
        shown.put(AnswerKeys.WRITABLE, false);
        return shown;
    }
}
