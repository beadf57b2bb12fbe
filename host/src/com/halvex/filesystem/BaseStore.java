package com.halvex.filesystem;

import java.lang.System.Logger.Level;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.LongAdder;
import java.util.function.Supplier;

/**
 * A {@link HostStore} written as one method per operation. A method refuses a request by
 * throwing a {@link StoreException}: {@link StoreException#notFound} for a path that names
 * nothing, {@link StoreException#failure} with a {@link HostError} for the rest. Paths are
 * absolute in the mount; a name byte that is not valid UTF-8 is U+DC00 + byte in them (see
 * {@link FileNames}). The methods are called from many threads at once.
 *
 * <p>A store that only serves reads extends {@link ReadOnlyStore} instead, which refuses every
 * change for it.
 *
 * <p>This class decodes the bridge's arguments, builds the answer maps, turns a
 * {@link StoreException} into a failure answer, any other exception into an I/O error and a heap
 * that ran out ({@link OutOfMemoryError}) into ENOSPC (the bridge must never see a throwing
 * host, and one request must not take the VM down), and counts the calls per operation. An
 * unexpected exception is a fault of the store: it is logged through the {@link System.Logger}
 * named after the store's class, once per kind and operation, as a warning, with its stack trace
 * at debug level.
 */
public abstract class BaseStore implements HostStore {
    /** Made in advance: when the heap has run out, the answer must not need any of it. */
    private static final Map<String, Object> OUT_OF_MEMORY =
            Map.of(AnswerKeys.STATUS, StoreException.FAILED, AnswerKeys.ERROR, HostError.ENOSPC.code);

    private final LongAdder[] counts = new LongAdder[Operation.values().length];
    private final System.Logger log = System.getLogger(getClass().getName());
    private final Set<String> reported = ConcurrentHashMap.newKeySet();

    /** A store with all call counts at 0. */
    protected BaseStore() {
        for (int i = 0; i < counts.length; ++i) {
            counts[i] = new LongAdder();
        }
    }

    /**
     * Describes an entry.
     *
     * @param path the entry's absolute path in the mount
     * @return what it is
     * @throws StoreException {@link StoreException#notFound} when the path names nothing
     */
    protected abstract Attributes getattr(String path);

    /**
     * The store's space.
     *
     * @param path a path in the mount, usually its root
     * @return the size and the space left
     */
    protected abstract Capacity statfs(String path);

    /**
     * Opens an existing file; the handle is passed back to read, write and release.
     *
     * @param path the file's path
     * @param access what the handle is for
     * @return the handle, any string that names this opening to the store
     */
    protected abstract String open(String path, Access access);

    /**
     * Creates an empty file and opens it for reading and writing. The kernel creates only names
     * it did not find, so an existing file is a race with another creator: it is opened as it is.
     *
     * @param path the new file's path
     * @return the handle, as {@link #open}
     */
    protected abstract String create(String path);

    /**
     * Makes a directory.
     *
     * @param path the new directory's path
     */
    protected abstract void mkdir(String path);

    /**
     * Removes a file, a link or an empty directory: unlink and rmdir send the same request.
     *
     * @param path the entry's path
     */
    protected abstract void delete(String path);

    /**
     * Renames an entry, replacing what stands at the target.
     *
     * @param from the entry's path
     * @param to its new path
     */
    protected abstract void rename(String from, String to);

    /**
     * Closes a handle; it is not used again.
     *
     * @param path the path it was opened at (the entry may have been renamed since)
     * @param handle what open or create answered
     */
    protected abstract void release(String path, String handle);

    /**
     * Lists a directory.
     *
     * @param path the directory's path
     * @return the names of the entries, without "." and "..", which this class adds
     */
    protected abstract List<String> readdir(String path);

    /**
     * Sets an entry's times.
     *
     * @param path the entry's path
     * @param accessed the time of the last access, in milliseconds since the epoch
     * @param modified the time of the last change, in milliseconds since the epoch
     */
    protected abstract void utimens(String path, long accessed, long modified);

    /**
     * Sets a file's length, cutting it or extending it with zeros.
     *
     * @param path the file's path
     * @param size the new length, never negative: such a request is refused before it gets here
     */
    protected abstract void truncate(String path, long size);

    /**
     * Makes a symbolic link.
     *
     * @param path the link's path
     * @param target the link's text
     */
    protected abstract void symlink(String path, String target);

    /**
     * Reads a symbolic link.
     *
     * @param path the link's path
     * @return the link's target text
     */
    protected abstract String readlink(String path);

    /**
     * Reads from an open file. The buffer is only valid during the call (see
     * {@link HostStore#readFileData}).
     *
     * @param handle what open or create answered
     * @param buffer where the bytes go, from index 0
     * @param size the most bytes to read, at most the buffer's length
     * @param offset the position in the file, never negative
     * @return the bytes placed into {@code buffer}; 0 at or beyond the end of the file
     */
    protected abstract int read(String handle, byte[] buffer, int size, long offset);

    /**
     * Writes to an open file.
     *
     * @param handle what open or create answered
     * @param buffer the bytes, from index 0
     * @param size how many bytes to write, at most the buffer's length
     * @param offset the position in the file, never negative
     * @return the bytes taken from {@code buffer}
     */
    protected abstract int write(String handle, byte[] buffer, int size, long offset);

    /**
     * The calls of an operation.
     *
     * @param op the operation
     * @return the number of calls since construction or the last {@link #resetCalls}
     */
    public final long calls(Operation op) {
        return counts[op.ordinal()].sum();
    }

    /** {@return every operation that was called at least once, with its count} */
    public final Map<Operation, Long> calls() {
        Map<Operation, Long> result = new EnumMap<>(Operation.class);
        for (Operation op : Operation.values()) {
            long n = calls(op);
            if (n > 0) {
                result.put(op, n);
            }
        }
        return result;
    }

    /** Sets every call count to 0. */
    public final void resetCalls() {
        for (LongAdder count : counts) {
            count.reset();
        }
    }

    @Override
    public final Map<String, Object> fsCallback(int code, String path, Object arg) {
        Operation op = Operation.forCode(code);
        if (op == null) {
            return failure(HostError.EIO);
        }
        return answer(op, () -> dispatch(op, path, arg));
    }

    @Override
    public final Map<String, Object> readLink(String path, int size) {
        return answer(Operation.READLINK, () -> {
            String target = readlink(path);
            Map<String, Object> ok = ok();
            ok.put(AnswerKeys.LINK_PATH, target);
            ok.put(AnswerKeys.BYTES_READ, FileNames.bytes(target).length);
            return ok;
        });
    }

    @Override
    public final Map<String, Object> readFileData(String handle, byte[] buffer, int size, long offset) {
        return transfer(Operation.READ, AnswerKeys.BYTES_READ, this::read, handle, buffer, size, offset);
    }

    @Override
    public final Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset) {
        return transfer(Operation.WRITE, AnswerKeys.BYTES_WRITTEN, this::write, handle, buffer, size, offset);
    }

    private interface Transfer {
        int run(String handle, byte[] buffer, int size, long offset);
    }

    private Map<String, Object> transfer(Operation op, String countKey, Transfer body, String handle,
            byte[] buffer, int size, long offset) {
        return answer(op, () -> {
            if (size < 0 || size > buffer.length || offset < 0 || offset > Long.MAX_VALUE - size) {
                throw StoreException.failure(HostError.EIO,
                        "transfer of " + size + " bytes at " + offset);
            }
            Map<String, Object> ok = ok();
            ok.put(countKey, body.run(handle, buffer, size, offset));
            return ok;
        });
    }

    private Map<String, Object> dispatch(Operation op, String path, Object arg) {
        Map<String, Object> ok = ok();
        switch (op) {
            case GETATTR -> putAttributes(ok, getattr(path));
            case STATFS -> {
                Capacity capacity = statfs(path);
                ok.put(AnswerKeys.SIZE, capacity.totalKb());
                ok.put(AnswerKeys.KB_LEFT, capacity.freeKb());
            }
            case OPEN -> ok.put(AnswerKeys.HANDLE, open(path, Access.parse(arg)));
            case CREATE -> ok.put(AnswerKeys.HANDLE, create(path));
            case MKDIR -> mkdir(path);
            case DELETE -> delete(path);
            case RENAME -> rename(path, (String) arg);
            case RELEASE -> release(path, (String) arg);
            case READDIR -> {
                List<String> names = new ArrayList<>(List.of(".", ".."));
                names.addAll(readdir(path));
                ok.put(AnswerKeys.CHILDREN, names);
            }
            case UTIMENS -> {
                Map<?, ?> times = (Map<?, ?>) arg;
                utimens(path, (Long) times.get(AnswerKeys.LAST_ACCESSED), (Long) times.get(AnswerKeys.LAST_MODIFIED));
            }
            case TRUNCATE -> {
                long size = (Long) ((Map<?, ?>) arg).get(AnswerKeys.SIZE);
                if (size < 0) {
                    throw StoreException.failure(HostError.EIO, "negative length " + size);
                }
                truncate(path, size);
            }
            case SYMLINK -> symlink(path, (String) arg);
            case READLINK, READ, WRITE -> {  // methods of their own, never an FSCallback code
                return failure(HostError.EIO);
            }
        }
        return ok;
    }

    /**
     * The answer of a request. A heap that runs out anywhere in it, also while a failure is
     * answered or reported, is answered with ENOSPC: the memory a request held is free again once
     * it returns, and the VM serves on.
     */
    private Map<String, Object> answer(Operation op, Supplier<Map<String, Object>> body) {
        try {
            counts[op.ordinal()].increment();
            try {
                return body.get();
            } catch (StoreException e) {
                return failure(e.status, e.error);
            } catch (RuntimeException e) {  // a wrong argument type, or a fault of the store
                report(op, e, "EIO");
                return failure(HostError.EIO);
            }
        } catch (OutOfMemoryError e) {
            try {
                report(op, e, "ENOSPC");
            } catch (OutOfMemoryError stillOut) {
                // the answer matters more than the report
            }
            return OUT_OF_MEMORY;
        }
    }

    /**
     * Logs the first `fault` of its kind in `op`; the stack trace only where debug is logged. A
     * report that the heap cannot hold is made by the next fault of the kind.
     */
    private void report(Operation op, Throwable fault, String answered) {
        String kind = op.label + " " + fault.getClass().getName();
        if (!reported.add(kind)) {
            return;
        }
        try {
            String what = op.label + " answered " + answered + " after " + fault
                    + " (reported once for each kind in each operation)";
            log.log(Level.WARNING, what);
            if (log.isLoggable(Level.DEBUG)) {
                log.log(Level.DEBUG, what, fault);
            }
        } catch (OutOfMemoryError e) {
            reported.remove(kind);
            throw e;
        }
    }

    /** The writable flag that getattr answers for `attributes`; a read-only store shows none. */
    boolean writable(Attributes attributes) {
        return attributes.writable();
    }

    private void putAttributes(Map<String, Object> answer, Attributes a) {
        answer.put(AnswerKeys.TYPE, a.type().code);
        answer.put(AnswerKeys.WRITABLE, writable(a));
        answer.put(AnswerKeys.LAST_MODIFIED, a.modified());
        answer.put(AnswerKeys.LAST_ACCESSED, a.accessed());
        answer.put(AnswerKeys.CREATION_TIME, a.created());
        answer.put(AnswerKeys.SIZE, a.size());
    }

    private static Map<String, Object> ok() {
        Map<String, Object> answer = new HashMap<>();
        answer.put(AnswerKeys.STATUS, FileSystemCallback.FS_STATUS_OK);
        return answer;
    }

    static Map<String, Object> failure(HostError error) {
        return failure(StoreException.FAILED, error);
    }

    /** A "not found" answer carries no error code: the bridge answers ENOENT for it. */
    private static Map<String, Object> failure(int status, HostError error) {
        Map<String, Object> answer = new HashMap<>();
        answer.put(AnswerKeys.STATUS, status);
        if (status != FileSystemCallback.FS_STATUS_NOT_FOUND) {
            answer.put(AnswerKeys.ERROR, error.code);
        }
        return answer;
    }
}
