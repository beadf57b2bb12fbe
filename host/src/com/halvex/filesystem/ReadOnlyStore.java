package com.halvex.filesystem;

import java.util.List;

/**
 * A {@link BaseStore} that serves reads only. A subclass implements {@link #getattr},
 * {@link #readdir}, {@link #open(String)} and {@link #read}, and where it needs them
 * {@link #readlink}, {@link #release} and {@link #statfs}. Every change (create, mkdir, delete,
 * rename, utimens, truncate, symlink, write, and an open for writing) is refused with
 * {@link HostError#EACCES}, "Permission denied": the contract's codes have no EROFS. Every entry
 * is reported as not writable, whatever its {@link Attributes#writable}, so tools see the refusal
 * coming.
 *
 * <p>A whole store, one file in the root:
 *
 * <pre>{@code
 * final class Hello extends ReadOnlyStore {
 *     private static final byte[] TEXT = "hello\n".getBytes(StandardCharsets.UTF_8);
 *
 *     protected Attributes getattr(String path) {
 *         return switch (path) {
 *             case "/" -> new Attributes(EntryType.DIRECTORY, false, 0, 0, 0, 0);
 *             case "/hello" -> new Attributes(EntryType.FILE, false, 0, 0, 0, TEXT.length);
 *             default -> throw StoreException.notFound(path);
 *         };
 *     }
 *
 *     protected List<String> readdir(String path) {
 *         return List.of("hello");
 *     }
 *
 *     protected String open(String path) {
 *         return path;
 *     }
 *
 *     protected int read(String handle, byte[] buffer, int size, long offset) {
 *         int n = (int) Math.max(0, Math.min(size, TEXT.length - offset));
 *         System.arraycopy(TEXT, (int) Math.min(offset, TEXT.length), buffer, 0, n);
 *         return n;
 *     }
 * }
 * }</pre>
 *
 * <p>To refuse changes to a store that has them, wrap it in a {@link ReadOnlyView}.
 */
public abstract class ReadOnlyStore extends BaseStore {
    /** A store with all call counts at 0. */
    protected ReadOnlyStore() {}

    /**
     * Opens an existing file for reading; the handle is passed back to read and release. The
     * kernel only opens names that getattr found.
     *
     * @param path the file's path
     * @return the handle, any string that names this opening to the store (the path will do for
     *     a store that keeps nothing per opening)
     */
    protected abstract String open(String path);

    /**
     * Refuses an open for writing, and passes one for reading on to {@link #open(String)}.
     *
     * @param path the file's path
     * @param access what the handle is for
     * @return the handle of {@link #open(String)}
     */
    @Override
    protected final String open(String path, Access access) {
        if (access.writes()) {
            throw refused("open for writing", path);
        }
        return open(path);
    }

    /**
     * Closes a handle. Does nothing: a store whose handles hold resources overrides it.
     *
     * @param path the path it was opened at
     * @param handle what open answered
     */
    @Override
    protected void release(String path, String handle) {}

    /**
     * The store's space: 0 blocks in all and 0 free, since nothing can be written. A store with a
     * size to show overrides it.
     *
     * @param path a path in the mount
     * @return no space
     */
    @Override
    protected Capacity statfs(String path) {
        return new Capacity(0, 0);
    }

    /**
     * Reads a symbolic link. The kernel asks only for entries that getattr reported as
     * {@link EntryType#SYMLINK}, so a store that has links overrides this; one that reports a link
     * without doing so has a fault, which is answered EIO and logged.
     *
     * @param path the link's path
     * @return never
     * @throws UnsupportedOperationException always
     */
    @Override
    protected String readlink(String path) {
        throw new UnsupportedOperationException(getClass().getName() + " reported a link but reads none");
    }

    @Override
    final boolean writable(Attributes attributes) {
        return false;
    }

    @Override
    protected final String create(String path) {
        throw refused("create", path);
    }

    @Override
    protected final void mkdir(String path) {
        throw refused("mkdir", path);
    }

    @Override
    protected final void delete(String path) {
        throw refused("delete", path);
    }

    @Override
    protected final void rename(String from, String to) {
        throw refused("rename", from);
    }

    @Override
    protected final void utimens(String path, long accessed, long modified) {
        throw refused("utimens", path);
    }

    @Override
    protected final void truncate(String path, long size) {
        throw refused("truncate", path);
    }

    @Override
    protected final void symlink(String path, String target) {
        throw refused("symlink", path);
    }

    @Override
    protected final int write(String handle, byte[] buffer, int size, long offset) {
        throw refused("write", handle);
    }

    private static StoreException refused(String what, String subject) {
        return StoreException.failure(HostError.EACCES, "read-only store: " + what + " " + subject);
    }
}
