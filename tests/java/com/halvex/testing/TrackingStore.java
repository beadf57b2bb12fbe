package com.halvex.testing;

import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.HostStore;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.WeakHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A store that answers every request with fresh objects and watches, for every 16th request,
 * those and everything the request brought (path, argument, its values, buffer) through weak
 * references. The store keeps none of them, so once the requests are over an object still alive
 * after a full GC is held by a native reference that a request left behind.
 */
public final class TrackingStore implements HostStore {
    private static final ConcurrentLinkedQueue<WeakReference<Object>> WATCHED =
            new ConcurrentLinkedQueue<>();
    private static final AtomicLong REQUESTS = new AtomicLong();
    // The read arrays seen: in worker mode the bridge gives a thread's reads one array again and
    // again (and keeps it), so each is watched once, not once per read.
    private static final Map<Object, Boolean> READ_ARRAYS =
            Collections.synchronizedMap(new WeakHashMap<>());
    private static volatile Object sample;

    /** Installs a fresh store. */
    public static void install() {
        WATCHED.clear();
        READ_ARRAYS.clear();
        REQUESTS.set(0);
        FileSystemCallback.setStore(new TrackingStore());
    }

    /** One watched object, for a test that leaks a reference to it on purpose. */
    public static Object sample() {
        Object taken = sample;
        sample = null;
        return taken;
    }

    /** How many watched objects survive a full GC. */
    public static int survivors() {
        sample = null;
        for (int i = 0; i < 3; ++i) {
            System.gc();
        }
        return (int) WATCHED.stream().filter(r -> r.get() != null).count();
    }

    private static final class Request {
        final boolean watched = REQUESTS.getAndIncrement() % 16 == 0;

        <T> T watch(T value) {
            if (watched && value != null) {
                WATCHED.add(new WeakReference<>(value));
                if (value instanceof Map) {
                    ((Map<?, ?>) value).values().forEach(this::watch);
                }
                sample = value;
            }
            return value;
        }

        @SuppressWarnings("removal")
        Map<String, Object> answer(int status, Object... pairs) {
            Map<String, Object> map = new HashMap<>();
            map.put("status", new Integer(status));
            for (int i = 0; i < pairs.length; i += 2) {
                map.put((String) pairs[i], pairs[i + 1]);
            }
            return watch(map);
        }
    }

    @Override
    @SuppressWarnings("removal")
    public Map<String, Object> fsCallback(int op, String path, Object arg) {
        Request r = new Request();
        r.watch(path);
        r.watch(arg);
        switch (op) {
            case FileSystemCallback.FS_OP_GETATTR:
                return r.answer(200, "type", new Integer(0), "size", new Long(7), "writable",
                        new Boolean(true), "last_modified", new Long(1000), "last_accessed",
                        new Long(2000), "creation_time", new Long(3000));
            case FileSystemCallback.FS_OP_READDIR: {
                List<String> names = new ArrayList<>();
                for (int i = 0; i < 20; ++i) {
                    names.add(r.watch(new String("e" + i)));
                }
                return r.answer(200, "children", names);
            }
            case FileSystemCallback.FS_OP_OPEN:
            case FileSystemCallback.FS_OP_CREATE:
                return r.answer(200, "handle", new String("handle"));
            case FileSystemCallback.FS_OP_DELETE:
                return r.answer(500, "error", new Integer(7));
            default:
                return r.answer(200);
        }
    }

    @Override
    @SuppressWarnings("removal")
    public Map<String, Object> readLink(String path, int size) {
        Request r = new Request();
        r.watch(path);
        return r.answer(200, "linkPath", new String("abc"), "bytesRead", new Integer(3));
    }

    @Override
    @SuppressWarnings("removal")
    public Map<String, Object> readFileData(String handle, byte[] buffer, int size, long offset) {
        Request r = new Request();
        if (r.watched && READ_ARRAYS.put(buffer, Boolean.TRUE) == null) {
            r.watch(buffer);
        }
        return r.answer(200, "bytesRead", new Integer(Math.min(size, 4)));
    }

    @Override
    @SuppressWarnings("removal")
    public Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset) {
        Request r = new Request();
        r.watch(buffer);
        return r.answer(200, "bytesWritten", new Integer(size));
    }
}
