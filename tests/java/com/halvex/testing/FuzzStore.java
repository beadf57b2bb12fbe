package com.halvex.testing;

import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.HostStore;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.SplittableRandom;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A store that answers every call at random: a map with a random subset of the contract's keys
 * and a few others, each holding a value of a random class (often the right one), sometimes null
 * instead of a map, sometimes an exception, sometimes a map, list or number that throws when it
 * is read.
 *
 * <p>Each answer is drawn from the seed and a call number. For requests that a test makes, the
 * number is the one the test put into the request (the first path segment, or the offset of a
 * read or write), so that a run replays exactly whatever the threads did. For the kernel's own
 * requests it is the order of arrival; the root then always answers as a directory, so that the
 * kernel keeps asking.
 */
public final class FuzzStore implements HostStore {
    private static final String[] KEYS = {
        "status", "error", "type", "writable", "last_modified", "last_accessed", "creation_time",
        "size", "kbLeft", "handle", "children", "bytesRead", "bytesWritten", "linkPath",
    };

    /** Pieces of random names: every kind of character a name conversion has to carry. */
    private static final String[] PIECES = {
        "a", "Z", "0", ".", " ", "-", "/", "é", "日本", "\uD83D\uDE00", "\uD800", "\uDBFF", "\uDC00",
        "\uDC80", "\uDCE9", "\uDCFF", "\uDFFF", "\u0000", "\uFFFF",
    };

    private static volatile FuzzStore current;

    private final long seed;
    private final boolean numberedRequests;
    private final AtomicLong arrivals = new AtomicLong();
    private final Set<Thread> callers = ConcurrentHashMap.newKeySet();

    private FuzzStore(long seed, boolean numberedRequests) {
        this.seed = seed;
        this.numberedRequests = numberedRequests;
    }

    /**
     * Installs a fuzzing store: with {@code numberedRequests}, answers are drawn from the number
     * in each request; otherwise from the order of arrival, and the calling threads are kept.
     */
    public static void install(long seed, boolean numberedRequests) {
        current = new FuzzStore(seed, numberedRequests);
        FileSystemCallback.setStore(current);
    }

    /** How many threads that called the store (kernel requests only) are still attached. */
    public static int attachedCallers() {
        return (int) current.callers.stream().filter(Thread::isAlive).count();
    }

    /** Prints every Java thread's stack on standard error, for a run that stalled. */
    public static void printThreads() {
        for (Map.Entry<Thread, StackTraceElement[]> thread : Thread.getAllStackTraces().entrySet()) {
            System.err.println("\"" + thread.getKey().getName() + "\" " + thread.getKey().getState()
                    + (current.callers.contains(thread.getKey()) ? " (a caller of the store)" : ""));
            for (StackTraceElement frame : thread.getValue()) {
                System.err.println("    at " + frame);
            }
        }
    }

    // ---- HostStore ----

    @Override
    public Map<String, Object> fsCallback(int op, String path, Object arg) {
        if (!numberedRequests && op == FileSystemCallback.FS_OP_GETATTR && "/".equals(path)) {
            callers.add(Thread.currentThread());
            Map<String, Object> root = new HashMap<>();
            root.put("status", FileSystemCallback.FS_STATUS_OK);
            root.put("type", 1);
            root.put("writable", true);
            return root;
        }
        return answer(random(numberFrom(path), op), 64);
    }

    @Override
    public Map<String, Object> readLink(String path, int size) {
        return answer(random(numberFrom(path), 100), size);
    }

    @Override
    public Map<String, Object> readFileData(String handle, byte[] buffer, int size, long offset) {
        SplittableRandom r = random(numberedRequests ? offset : arrivals.getAndIncrement(), 101);
        for (int i = r.nextInt(buffer.length + 1) - 1; i >= 0; --i) {
            buffer[i] = (byte) r.nextInt();
        }
        return answer(r, size);
    }

    @Override
    public Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset) {
        return answer(random(numberedRequests ? offset : arrivals.getAndIncrement(), 102), size);
    }

    // ---- drawing answers ----

    private long numberFrom(String path) {
        if (!numberedRequests) {
            return arrivals.getAndIncrement();
        }
        int end = path.indexOf('/', 1);
        return Long.parseLong(end < 0 ? path.substring(1) : path.substring(1, end));
    }

    private SplittableRandom random(long number, int method) {
        if (!numberedRequests) {
            callers.add(Thread.currentThread());
        }
        return new SplittableRandom(seed ^ (number * 0x9E3779B97F4A7C15L) ^ (method + 1) * 0xC2B2AE3D27D4EB4FL);
    }

    /** A random answer; `size` is what the request asked for, where counts are read. */
    private static Map<String, Object> answer(SplittableRandom r, int size) {
        int roll = r.nextInt(100);
        if (roll < 3) {
            throw new IllegalStateException("fuzzed host failure");
        }
        if (roll < 4) {
            throw new AssertionError("fuzzed host error");
        }
        if (roll < 7) {
            return null;
        }
        Map<String, Object> map = roll < 11 ? new TrapMap(KEYS[r.nextInt(KEYS.length)]) : new HashMap<>();
        putStatus(map, r);
        for (int i = 1; i < KEYS.length; ++i) {
            if (r.nextInt(3) != 0) {
                map.put(KEYS[i], r.nextBoolean() ? fitting(KEYS[i], r, size) : anything(r));
            }
        }
        if (r.nextInt(10) == 0) {
            map.put(name(r), anything(r));
        }
        return map;
    }

    private static void putStatus(Map<String, Object> map, SplittableRandom r) {
        int roll = r.nextInt(20);
        if (roll < 12) {
            map.put("status", 200);
        } else if (roll < 13) {
            map.put("status", r.nextBoolean() ? (Object) 200L : (Object) 200.5);
        } else if (roll < 15) {
            map.put("status", 404);
        } else if (roll < 18) {
            map.put("status", anything(r));
        }
    }

    /** A value of the class that the contract gives the key, with a value in or near its range. */
    private static Object fitting(String key, SplittableRandom r, int size) {
        switch (key) {
            case "error": return r.nextInt(-2, 10);
            case "type": return r.nextInt(-1, 4);
            case "writable": return r.nextBoolean();
            case "last_modified": case "last_accessed": case "creation_time": case "size": case "kbLeft":
                return r.nextBoolean() ? r.nextLong() : r.nextLong(-5000, 1L << 34);
            case "handle": return r.nextInt(4) == 0 ? null : name(r);
            case "children": return names(r);
            case "bytesRead": case "bytesWritten": return count(r, size);
            case "linkPath": return r.nextInt(20) == 0 ? name(r).repeat(2000) : name(r);
            default: return anything(r);
        }
    }

    private static Integer count(SplittableRandom r, int size) {
        switch (r.nextInt(8)) {
            case 0: return Integer.MIN_VALUE;
            case 1: return Integer.MAX_VALUE;
            default: return r.nextInt(-3, Math.max(size, 0) + 4);
        }
    }

    /** A value of any class a careless or hostile host might store. */
    private static Object anything(SplittableRandom r) {
        switch (r.nextInt(17)) {
            case 0: return null;
            case 1: return r.nextInt();
            case 2: return r.nextLong();
            case 3: return new double[] {r.nextDouble() * 1e12, Double.NaN, Double.POSITIVE_INFINITY}[r.nextInt(3)];
            case 4: return r.nextBoolean();
            case 5: return name(r);
            case 6: return new Object();
            case 7: return new StringBuilder(name(r));
            case 8: return new byte[r.nextInt(8)];
            case 9: return new String[] {name(r), name(r)};
            case 10: return mixedList(r);
            case 11: return new HashSet<>(names(r));
            case 12: return new HashMap<String, Object>();
            case 13: return new WildNumber(r.nextInt(3));
            case 14: return new TrapList(r.nextBoolean());
            case 15: return (short) r.nextInt();
            default: return (float) r.nextDouble();
        }
    }

    private static String name(SplittableRandom r) {
        StringBuilder b = new StringBuilder();
        for (int n = r.nextInt(7); n > 0; --n) {
            b.append(PIECES[r.nextInt(PIECES.length)]);
        }
        return b.toString();
    }

    private static List<String> names(SplittableRandom r) {
        int n = r.nextInt(50) == 0 ? 3000 : r.nextInt(12);
        List<String> list = new ArrayList<>(n);
        for (int i = 0; i < n; ++i) {
            list.add(name(r));
        }
        return list;
    }

    private static List<Object> mixedList(SplittableRandom r) {
        List<Object> list = new ArrayList<>();
        for (int n = r.nextInt(10); n > 0; --n) {
            list.add(r.nextBoolean() ? name(r) : anything(r));
        }
        return list;
    }

    /** A map whose get throws for one key. */
    private static final class TrapMap extends HashMap<String, Object> {
        private static final long serialVersionUID = 1L;
        private final String trap;

        TrapMap(String trap) {
            this.trap = trap;
        }

        @Override
        public Object get(Object key) {
            if (trap.equals(key)) {
                throw new UnsupportedOperationException("fuzzed get of " + key);
            }
            return super.get(key);
        }
    }

    /** A list whose toArray throws or answers null. */
    private static final class TrapList extends ArrayList<Object> {
        private static final long serialVersionUID = 1L;
        private final boolean raise;

        TrapList(boolean raise) {
            this.raise = raise;
            add("x");
        }

        @Override
        public Object[] toArray() {
            if (raise) {
                throw new IllegalStateException("fuzzed toArray");
            }
            return null;
        }
    }

    /** A Number whose conversions throw (mode 0, 1) or answer extremes (mode 2). */
    private static final class WildNumber extends Number {
        private static final long serialVersionUID = 1L;
        private final int mode;

        WildNumber(int mode) {
            this.mode = mode;
        }

        @Override
        public int intValue() {
            if (mode == 0) {
                throw new ArithmeticException("fuzzed intValue");
            }
            return mode == 1 ? 200 : Integer.MIN_VALUE;
        }

        @Override
        public long longValue() {
            if (mode == 1) {
                throw new ArithmeticException("fuzzed longValue");
            }
            return mode == 0 ? 200 : Long.MIN_VALUE;
        }

        @Override
        public float floatValue() {
            return 0;
        }

        @Override
        public double doubleValue() {
            return 0;
        }
    }
}
