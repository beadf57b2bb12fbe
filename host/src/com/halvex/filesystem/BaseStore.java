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
 * A {@link HostStore} written as one method per operation. This class decodes the bridge's
 * arguments, builds the answer maps, turns a {@link StoreException} into a failure answer, any
 * other exception into an I/O error and a heap that ran out ({@link OutOfMemoryError}) into
 * ENOSPC (the bridge must never see a throwing host, and one request must not take the VM down),
 * and counts the calls per operation. An unexpected exception is a fault of the store: it is
 * logged through the {@link System.Logger} named after the store's class, once per kind and
 * operation, as a warning, with its stack trace at debug level.
 */
public abstract class BaseStore implements HostStore {
    /** Made in advance: when the heap has run out, the answer must not need any of it. */
    private static final Map<String, Object> OUT_OF_MEMORY =
            Map.of(AnswerKeys.STATUS, StoreException.FAILED, AnswerKeys.ERROR, HostError.ENOSPC.code);

    private final LongAdder[] counts = new LongAdder[Operation.values().length];
    private final System.Logger log = System.getLogger(getClass().getName());
    private final Set<String> reported = ConcurrentHashMap.newKeySet();

    protected BaseStore() {
        for (int i = 0; i < counts.length; ++i) {
            counts[i] = new LongAdder();
        }
    }

    protected abstract Attributes getattr(String path);

    protected abstract Capacity statfs(String path);

    /** Opens an existing file; the handle is passed back to read, write and release. */
    protected abstract String open(String path, Access access);

    /**
     * Creates an empty file and opens it for reading and writing. The kernel creates only names
     * it did not find, so an existing file is a race with another creator: it is opened as it is.
     */
    protected abstract String create(String path);

    protected abstract void mkdir(String path);

    /** Removes a file, a link or an empty directory: unlink and rmdir send the same request. */
    protected abstract void delete(String path);

    protected abstract void rename(String from, String to);

    protected abstract void release(String path, String handle);

    /** The names of the entries, without "." and "..", which this class adds. */
    protected abstract List<String> readdir(String path);

    protected abstract void utimens(String path, long accessed, long modified);

    /** `size` is never negative: such a request is refused before it gets here. */
    protected abstract void truncate(String path, long size);

    protected abstract void symlink(String path, String target);

    /** The link's target text. */
    protected abstract String readlink(String path);

    /** Bytes placed into `buffer` from index 0; 0 at or beyond the end of the file. */
    protected abstract int read(String handle, byte[] buffer, int size, long offset);

    /** Bytes taken from `buffer`. */
    protected abstract int write(String handle, byte[] buffer, int size, long offset);

    /** Number of calls of `op` since construction or the last {@link #resetCalls}. */
    public final long calls(Operation op) {
        return counts[op.ordinal()].sum();
    }

    /** Every operation that was called at least once, with its count. */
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

    private static void putAttributes(Map<String, Object> answer, Attributes a) {
        answer.put(AnswerKeys.TYPE, a.type().code);
        answer.put(AnswerKeys.WRITABLE, a.writable());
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

    private static Map<String, Object> failure(HostError error) {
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
