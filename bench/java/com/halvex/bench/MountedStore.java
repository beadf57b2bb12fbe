package com.halvex.bench;

import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.MemoryStore;

/** The memory store that serves the benchmark's mount, with its call counts for native code. */
public final class MountedStore {
    private static volatile MemoryStore store;

    private MountedStore() {}

    /** Installs a new memory store as the host's store. */
    public static void install() {
        store = new MemoryStore();
        FileSystemCallback.setStore(store);
    }

    /** The host calls since the previous take as "label=count" words, then counts afresh. */
    public static String takeCalls() {
        StringBuilder text = new StringBuilder();
        store.calls().forEach((op, n) -> text.append(op.label).append('=').append(n).append(' '));
        store.resetCalls();
        return text.toString();
    }
}
