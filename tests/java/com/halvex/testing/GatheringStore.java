package com.halvex.testing;

import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.HostStore;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A store in which the attributes of every entry named "gather" are given only once the expected
 * number of such requests is inside the store at the same time (or after 10 seconds), so that a
 * test sees how many requests the bridge serves at once. Every other path is a directory.
 */
public final class GatheringStore implements HostStore {
    private static volatile GatheringStore current;

    private final CountDownLatch gathered;
    private final AtomicInteger inside = new AtomicInteger();
    private final AtomicInteger most = new AtomicInteger();

    private GatheringStore(int expected) {
        gathered = new CountDownLatch(expected);
    }

    public static void install(int expected) {
        current = new GatheringStore(expected);
        FileSystemCallback.setStore(current);
    }

    /** The most requests that were inside the store at once. */
    public static int most() {
        return current.most.get();
    }

    @Override
    public Map<String, Object> fsCallback(int op, String path, Object arg) {
        if (op != FileSystemCallback.FS_OP_GETATTR) {
            return Map.of("status", 500, "error", 0);
        }
        if (!path.endsWith("/gather")) {
            return attributes(1);
        }
        most.accumulateAndGet(inside.incrementAndGet(), Math::max);
        gathered.countDown();
        try {
            gathered.await(10, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        inside.decrementAndGet();
        return attributes(0);
    }

    private static Map<String, Object> attributes(int type) {
        return Map.of("status", 200, "type", type, "writable", false, "size", 0L, "last_modified", 0L,
                "last_accessed", 0L, "creation_time", 0L);
    }

    @Override
    public Map<String, Object> readLink(String path, int size) {
        return Map.of("status", 404);
    }

    @Override
    public Map<String, Object> readFileData(String handle, byte[] buffer, int size, long offset) {
        return Map.of("status", 500, "error", 0);
    }

    @Override
    public Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset) {
        return Map.of("status", 500, "error", 0);
    }
}
