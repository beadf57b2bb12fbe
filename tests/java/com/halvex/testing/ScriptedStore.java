package com.halvex.testing;

import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.HostStore;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * A store whose answers the test sets and which records every call it receives, in a compact
 * text form: {@code FSCallback(10, /a, null)}, {@code ReadFileData(#1, byte[4097], 4096, 8192)}.
 * Handles are written as #n, numbered by object identity in order of first appearance; argument
 * maps are written with their keys sorted and the class of each value.
 */
public final class ScriptedStore implements HostStore {
    /** What to answer for one method and op code (op -1 for the three direct methods). */
    private static final class Script {
        final Map<String, Object> answer;
        final boolean raise;

        Script(Map<String, Object> answer, boolean raise) {
            this.answer = answer;
            this.raise = raise;
        }
    }

    private static volatile ScriptedStore current;

    private final Map<String, Script> scripts = new ConcurrentHashMap<>();
    private final List<String> calls = new ArrayList<>();
    private final List<String> threads = new ArrayList<>();
    private final IdentityHashMap<Object, Integer> handles = new IdentityHashMap<>();
    private final List<WeakReference<Object>> handleRefs = new ArrayList<>();
    private volatile CountDownLatch gathering = new CountDownLatch(0);
    private volatile byte[] readBytes = new byte[0];
    private byte[] lastWrite = new byte[0];
    private final List<byte[]> readArrays = new ArrayList<>();
    private boolean recording = true;

    /** Installs a fresh store as the filesystem callback's store and returns it. */
    public static ScriptedStore install() {
        ScriptedStore store = new ScriptedStore();
        current = store;
        FileSystemCallback.setStore(store);
        return store;
    }

    public static ScriptedStore current() {
        return current;
    }

    /** Sets the answer for FSCallback with `op`, or for ReadLink / ReadFileData / WriteFileData (op ignored). */
    public static void answer(String method, int op, Map<String, Object> answer) {
        current.scripts.put(key(method, op), new Script(answer, false));
    }

    /** The method throws a RuntimeException for `op`. */
    public static void raise(String method, int op) {
        current.scripts.put(key(method, op), new Script(null, true));
    }

    /** A list of `count` names "e0", "e1", ... for listing tests. */
    public static List<String> numbered(int count) {
        List<String> names = new ArrayList<>(count);
        for (int i = 0; i < count; ++i) {
            names.add("e" + i);
        }
        return names;
    }

    /**
     * The next `callers` getattr requests for paths ending in /gather wait until all of them have
     * arrived (at most ten seconds), so that as many requests are in the store at once. The
     * kernel looks names up one at a time per directory, so each should be in its own.
     */
    public static void gather(int callers) {
        current.gathering = new CountDownLatch(callers);
    }

    /** True once all callers of the last gather() have arrived. */
    public static boolean gathered() {
        return current.gathering.getCount() == 0;
    }

    /** Bytes that ReadFileData puts into the array before answering. */
    public static void readBytes(byte[] bytes) {
        current.readBytes = bytes.clone();
    }

    /** Turns call recording off (for load tests) or on. */
    public static void recording(boolean on) {
        synchronized (current) {
            current.recording = on;
        }
    }

    public static String[] calls() {
        synchronized (current) {
            return current.calls.toArray(new String[0]);
        }
    }

    /** The calling thread of each recorded call: its name, #id, and " daemon" for a daemon. */
    public static String[] threads() {
        synchronized (current) {
            return current.threads.toArray(new String[0]);
        }
    }

    public static void clearCalls() {
        synchronized (current) {
            current.calls.clear();
            current.threads.clear();
        }
    }

    /** The arrays that ReadFileData was given since the last call, in order; forgets them. */
    public static byte[][] takeReadArrays() {
        synchronized (current) {
            byte[][] arrays = current.readArrays.toArray(new byte[0][]);
            current.readArrays.clear();
            return arrays;
        }
    }

    public static byte[] lastWrite() {
        synchronized (current) {
            return current.lastWrite.clone();
        }
    }

    /** How many handle objects seen so far are still reachable after a full GC. */
    public static int liveHandles() {
        synchronized (current) {
            current.handles.clear();
        }
        for (int i = 0; i < 3; ++i) {
            System.gc();
        }
        synchronized (current) {
            return (int) current.handleRefs.stream().filter(r -> r.get() != null).count();
        }
    }

    private static String key(String method, int op) {
        return method.equals("FSCallback") ? method + ":" + op : method;
    }

    private Map<String, Object> respond(String method, int op, String call) {
        synchronized (this) {
            if (recording) {
                calls.add(call);
                Thread thread = Thread.currentThread();
                threads.add(thread.getName() + "#" + thread.getId() + (thread.isDaemon() ? " daemon" : ""));
            }
        }
        Script script = scripts.get(key(method, op));
        if (script == null) {
            return null;
        }
        if (script.raise) {
            throw new IllegalStateException("scripted failure of " + call);
        }
        if (script.answer != null && script.answer.get("handle") != null) {
            handle(script.answer.get("handle"));  // handles are numbered in the order opens return them
        }
        return script.answer;
    }

    private synchronized String handle(Object handle) {
        if (handle == null) {
            return "null";
        }
        Integer n = handles.get(handle);
        if (n == null) {
            n = handleRefs.size() + 1;
            handles.put(handle, n);
            handleRefs.add(new WeakReference<>(handle));
        }
        return "#" + n;
    }

    private static String describe(Object value) {
        if (value == null) {
            return "null";
        }
        if (value instanceof Map) {
            TreeMap<String, String> sorted = new TreeMap<>();
            ((Map<?, ?>) value).forEach((k, v) -> sorted.put(String.valueOf(k),
                    v == null ? "null" : v.getClass().getSimpleName() + ":" + v));
            return sorted.toString();
        }
        if (value instanceof String) {
            return (String) value;
        }
        return value.getClass().getSimpleName() + ":" + value;
    }

    @Override
    public Map<String, Object> fsCallback(int op, String path, Object arg) {
        if (op == FileSystemCallback.FS_OP_GETATTR && path.endsWith("/gather")) {
            CountDownLatch latch = gathering;
            latch.countDown();
            try {
                latch.await(10, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        String shown = op == FileSystemCallback.FS_OP_RELEASE ? handle(arg) : describe(arg);
        return respond("FSCallback", op, "FSCallback(" + op + ", " + path + ", " + shown + ")");
    }

    @Override
    public Map<String, Object> readLink(String path, int size) {
        return respond("ReadLink", -1, "ReadLink(" + path + ", " + size + ")");
    }

    @Override
    public Map<String, Object> readFileData(String handle, byte[] buffer, int size, long offset) {
        byte[] bytes = readBytes;
        System.arraycopy(bytes, 0, buffer, 0, Math.min(bytes.length, buffer.length));
        synchronized (this) {
            readArrays.add(buffer);
        }
        return respond("ReadFileData", -1, "ReadFileData(" + handle((Object) handle) + ", byte["
                + buffer.length + "], " + size + ", " + offset + ")");
    }

    @Override
    public Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset) {
        synchronized (this) {
            lastWrite = Arrays.copyOf(buffer, buffer.length);
        }
        return respond("WriteFileData", -1, "WriteFileData(" + handle((Object) handle) + ", byte["
                + buffer.length + "], " + size + ", " + offset + ")");
    }
}
