package com.halvex.filesystem;

import java.util.Map;
import java.util.Objects;

/**
 * A store that passes every call on to another: the base of a wrapper, which overrides only the
 * calls it changes (as {@link ReadOnlyView} does).
 */
public abstract class ForwardingStore implements HostStore {
    /** The store that serves what the wrapper passes on. */
    protected final HostStore store;

    /**
     * A wrapper of a store.
     *
     * @param store the store the calls go to, not null
     */
    protected ForwardingStore(HostStore store) {
        this.store = Objects.requireNonNull(store);
    }

    @Override
    public Map<String, Object> fsCallback(int op, String path, Object arg) {
        return store.fsCallback(op, path, arg);
    }

    @Override
    public Map<String, Object> readLink(String path, int size) {
        return store.readLink(path, size);
    }

    @Override
    public Map<String, Object> readFileData(String handle, byte[] buffer, int size, long offset) {
        return store.readFileData(handle, buffer, size, offset);
    }

    @Override
    public Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset) {
        return store.writeFileData(handle, buffer, size, offset);
    }
}
