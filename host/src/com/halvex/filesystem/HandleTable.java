package com.halvex.filesystem;

import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;

/** The open files of a store, by the handle strings given out at open and create. */
final class HandleTable<T> {
    private final Map<String, T> open = new ConcurrentHashMap<>();
    private final AtomicLong next = new AtomicLong();

    String add(T file) {
        String handle = "h" + next.incrementAndGet();
        open.put(handle, file);
        return handle;
    }

    /** The open file of `handle`; an I/O error for a handle that is unknown or released. */
    T get(String handle) {
        T file = handle == null ? null : open.get(handle);
        if (file == null) {
            throw StoreException.failure(HostError.EIO, "no open file " + handle);
        }
        return file;
    }

    /** Removes and returns the open file; null when the handle was not open. */
    T remove(String handle) {
        return handle == null ? null : open.remove(handle);
    }

    int size() {
        return open.size();
    }
}
