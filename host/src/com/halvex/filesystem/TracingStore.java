package com.halvex.filesystem;

import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.Consumer;
import java.util.function.Supplier;

/**
 * Passes every call on to another store and reports it as one line: operation, quoted path, result
 * and the microseconds the store took. Reads and writes name the file their handle was opened for.
 */
public final class TracingStore implements HostStore {
    private static final Map<Object, String> ACCESS_NAMES = Map.of("0", "read", "1", "write", "2", "read-write");

    private final HostStore store;
    private final Consumer<String> sink;
    private final Map<String, String> openPaths = new ConcurrentHashMap<>();

    /**
     * A store that traces the calls of another.
     *
     * @param store the store that serves the calls
     * @param sink takes each call's line, on the thread of the call
     */
    public TracingStore(HostStore store, Consumer<String> sink) {
        this.store = store;
        this.sink = sink;
    }

    /** {@return the handles given out and not yet released: a release counts once traced} */
    public int openFiles() {
        return openPaths.size();
    }

    @Override
    public Map<String, Object> fsCallback(int op, String path, Object arg) {
        Operation operation = Operation.forCode(op);
        String label = operation == null ? "op " + op : operation.label;
        Map<String, Object> answer = traced(label, describe(operation, path, arg),
                () -> store.fsCallback(op, path, arg));
        if (answer != null && answer.get(AnswerKeys.HANDLE) instanceof String handle) {
            openPaths.put(handle, path);
        } else if (operation == Operation.RELEASE && arg != null) {
            openPaths.remove(arg);
        }
        return answer;
    }

    @Override
    public Map<String, Object> readLink(String path, int size) {
        return traced(Operation.READLINK.label, Quoting.quote(path), () -> store.readLink(path, size));
    }

    @Override
    public Map<String, Object> readFileData(String handle, byte[] buffer, int size, long offset) {
        return traced(Operation.READ.label, transfer(handle, size, offset),
                () -> store.readFileData(handle, buffer, size, offset));
    }

    @Override
    public Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset) {
        return traced(Operation.WRITE.label, transfer(handle, size, offset),
                () -> store.writeFileData(handle, buffer, size, offset));
    }

    private Map<String, Object> traced(String label, String subject, Supplier<Map<String, Object>> call) {
        long start = System.nanoTime();
        Map<String, Object> answer = call.get();
        long micros = (System.nanoTime() - start) / 1000;
        sink.accept(String.format("%-8s %-44s %-22s %6d us", label, subject, result(answer), micros));
        return answer;
    }

    /** The quoted path, and what the argument means for `op`; names are quoted, see {@link Quoting}. */
    private static String describe(Operation op, String path, Object arg) {
        String name = Quoting.quote(path);
        if ((op == Operation.RENAME || op == Operation.SYMLINK) && arg instanceof String other) {
            return name + (op == Operation.RENAME ? " -> " : " => ") + Quoting.quote(other);
        }
        if (op == Operation.OPEN) {
            return name + " (" + ACCESS_NAMES.getOrDefault(arg, "mode " + arg) + ")";
        }
        if (op == Operation.TRUNCATE && arg instanceof Map<?, ?> size) {
            return name + " to " + size.get(AnswerKeys.SIZE);
        }
        return name;
    }

    private String transfer(String handle, int size, long offset) {
        String path = openPaths.get(handle);
        return (path == null ? "handle " + handle : Quoting.quote(path)) + " [" + size + " @ " + offset + "]";
    }

    /** "200", "200, 5 bytes", "404 not found" or the status and the error's name. */
    private static String result(Map<String, Object> answer) {
        if (answer == null) {
            return "no answer";
        }
        Object status = answer.get(AnswerKeys.STATUS);
        if (!Integer.valueOf(FileSystemCallback.FS_STATUS_OK).equals(status)) {
            Object error = answer.get(AnswerKeys.ERROR);
            String name = error instanceof Integer code
                    ? HostError.forCode(code).map(HostError::name).orElse(String.valueOf(code))
                    : String.valueOf(error);
            return Integer.valueOf(FileSystemCallback.FS_STATUS_NOT_FOUND).equals(status) ? "404 not found"
                    : status + " " + name;
        }
        for (String count : new String[] {AnswerKeys.BYTES_READ, AnswerKeys.BYTES_WRITTEN}) {
            if (answer.containsKey(count)) {
                return "200, " + answer.get(count) + " bytes";
            }
        }
        return "200";
    }
}
