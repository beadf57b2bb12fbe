package com.halvex.filesystem;

import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ACCES;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_EXIST;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_IO;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ISDIR;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_NOSPC;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * A filesystem kept in memory: directories, files and symbolic links with times and a writable
 * flag. File contents live in chunks that are allocated only where data was written, so a sparse
 * file far beyond 4 GiB costs only what it holds; the space in use is counted against a fixed
 * capacity, which statfs reports.
 *
 * <p>Locking: one read-write lock guards the tree (names and their nodes), and each file has a
 * read-write lock of its own for its contents, always taken after the tree lock. Reads and writes
 * reach the file through its handle and take only the file's lock, so data traffic on different
 * files, and reads of one file, run in parallel. Times, sizes and flags are volatile, so getattr
 * never waits for a write.
 */
public final class MemoryStore extends BaseStore {
    static final int CHUNK = 64 * 1024;

    private abstract static class Node {
        volatile boolean writable = true;
        volatile long modified;
        volatile long accessed;
        final long created;

        Node(long now) {
            modified = now;
            accessed = now;
            created = now;
        }

        abstract EntryType type();

        abstract long size();

        void touch(long now) {
            modified = now;
        }
    }

    private static final class Dir extends Node {
        final TreeMap<String, Node> children = new TreeMap<>();

        Dir(long now) {
            super(now);
        }

        @Override
        EntryType type() {
            return EntryType.DIRECTORY;
        }

        @Override
        long size() {
            return 0;
        }
    }

    private static final class Link extends Node {
        final String target;

        Link(long now, String target) {
            super(now);
            this.target = target;
        }

        @Override
        EntryType type() {
            return EntryType.SYMLINK;
        }

        @Override
        long size() {
            return FileNames.bytes(target).length;
        }
    }

    /** A file's contents. Bytes at or beyond `size`, and bytes beyond a chunk's array, are zero. */
    private final class File extends Node {
        final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
        final Map<Long, byte[]> chunks = new HashMap<>();
        volatile long size;
        boolean linked = true;  // guarded by lock, like opens
        int opens;

        File(long now) {
            super(now);
        }

        @Override
        EntryType type() {
            return EntryType.FILE;
        }

        @Override
        long size() {
            return size;
        }

        int read(byte[] buffer, int count, long offset) {
            Lock l = lock.readLock();
            l.lock();
            try {
                long available = size - offset;
                int n = (int) Math.max(0, Math.min(count, available));
                for (int done = 0; done < n; ) {
                    long pos = offset + done;
                    int within = (int) (pos % CHUNK);
                    int piece = Math.min(CHUNK - within, n - done);
                    byte[] chunk = chunks.get(pos / CHUNK);
                    int held = chunk == null ? 0 : Math.max(0, Math.min(piece, chunk.length - within));
                    if (held > 0) {
                        System.arraycopy(chunk, within, buffer, done, held);
                    }
                    Arrays.fill(buffer, done + held, done + piece, (byte) 0);
                    done += piece;
                }
                accessed = System.currentTimeMillis();
                return n;
            } finally {
                l.unlock();
            }
        }

        /** Writes what space allows: a short count when space runs out, NOSPC when nothing fit. */
        int write(byte[] buffer, int count, long offset) {
            Lock l = lock.writeLock();
            l.lock();
            try {
                int done = 0;
                while (done < count) {
                    long pos = offset + done;
                    int within = (int) (pos % CHUNK);
                    int piece = Math.min(CHUNK - within, count - done);
                    byte[] chunk = chunkFor(pos / CHUNK, within + piece);
                    if (chunk == null) {
                        break;
                    }
                    System.arraycopy(buffer, done, chunk, within, piece);
                    done += piece;
                }
                if (done == 0 && count > 0) {
                    throw StoreException.failure(FS_ERR_NOSPC, "store full");
                }
                size = Math.max(size, offset + done);
                touch(System.currentTimeMillis());
                return done;
            } finally {
                l.unlock();
            }
        }

        /** The chunk at `index` holding at least `length` bytes, grown as needed; null when full. */
        private byte[] chunkFor(long index, int length) {
            byte[] chunk = chunks.get(index);
            int old = chunk == null ? 0 : chunk.length;
            if (old >= length) {
                return chunk;
            }
            int grown = Math.max(length, Math.min(CHUNK, 2 * old));
            if (!reserve(grown - old)) {
                return null;
            }
            byte[] bigger = chunk == null ? new byte[grown] : Arrays.copyOf(chunk, grown);
            chunks.put(index, bigger);
            return bigger;
        }

        void truncate(long newSize) {
            Lock l = lock.writeLock();
            l.lock();
            try {
                if (newSize < size) {
                    chunks.entrySet().removeIf(e -> {
                        boolean beyond = e.getKey() * CHUNK >= newSize;
                        if (beyond) {
                            used.addAndGet(-e.getValue().length);
                        }
                        return beyond;
                    });
                    byte[] last = chunks.get(newSize / CHUNK);
                    int within = (int) (newSize % CHUNK);
                    if (last != null && within < last.length) {
                        Arrays.fill(last, within, last.length, (byte) 0);
                    }
                }
                size = newSize;
                touch(System.currentTimeMillis());
            } finally {
                l.unlock();
            }
        }

        void opened() {
            withLock(() -> ++opens);
        }

        void closed() {
            withLock(() -> --opens);
        }

        void unlinked() {
            withLock(() -> linked = false);
        }

        /** Runs `change` under the lock; the contents go once no name and no handle is left. */
        private void withLock(Runnable change) {
            Lock l = lock.writeLock();
            l.lock();
            try {
                change.run();
                if (!linked && opens == 0) {
                    chunks.values().forEach(c -> used.addAndGet(-c.length));
                    chunks.clear();
                }
            } finally {
                l.unlock();
            }
        }
    }

    private record OpenFile(File file, Access access) {}

    private final ReentrantReadWriteLock tree = new ReentrantReadWriteLock();
    private final Dir root = new Dir(System.currentTimeMillis());
    private final HandleTable<OpenFile> handles = new HandleTable<>();
    private final long capacity;
    private final AtomicLong used = new AtomicLong();

    /** A store of half the JVM's maximum heap. */
    public MemoryStore() {
        this(Runtime.getRuntime().maxMemory() / 2);
    }

    /** A store that holds up to `capacityBytes` of file data. */
    public MemoryStore(long capacityBytes) {
        if (capacityBytes < 0) {
            throw new IllegalArgumentException("capacity " + capacityBytes);
        }
        capacity = capacityBytes;
    }

    /** Sets the writable flag of an entry (a store that is not writable refuses changes). */
    public void setWritable(String path, boolean writable) {
        shared(() -> lookup(path).writable = writable);
    }

    /** Number of handles given out and not yet released. */
    public int openFiles() {
        return handles.size();
    }

    /** Bytes of file data held. */
    public long usedBytes() {
        return used.get();
    }

    @Override
    protected Attributes getattr(String path) {
        Node n = shared(() -> lookup(path));
        return new Attributes(n.type(), n.writable, n.modified, n.accessed, n.created, n.size());
    }

    @Override
    protected Capacity statfs(String path) {
        return new Capacity(capacity / 1024, (capacity - used.get()) / 1024);
    }

    @Override
    protected String open(String path, Access access) {
        return shared(() -> {
            File file = file(lookup(path), path);
            if (access.writes() && !file.writable) {
                throw StoreException.failure(FS_ERR_ACCES, "read-only: " + path);
            }
            file.opened();
            return handles.add(new OpenFile(file, access));
        });
    }

    @Override
    protected String create(String path) {
        return exclusive(() -> {
            Dir parent = changeableParent(path);
            Node existing = parent.children.get(name(path));
            File file;
            if (existing == null) {
                file = new File(System.currentTimeMillis());
                add(parent, name(path), file);
            } else {
                file = file(existing, path);
                if (!file.writable) {
                    throw StoreException.failure(FS_ERR_ACCES, "read-only: " + path);
                }
            }
            file.opened();
            return handles.add(new OpenFile(file, Access.READ_WRITE));
        });
    }

    @Override
    protected void mkdir(String path) {
        exclusive(() -> add(changeableParent(path), name(path), new Dir(System.currentTimeMillis())));
    }

    @Override
    protected void symlink(String path, String target) {
        exclusive(() -> add(changeableParent(path), name(path), new Link(System.currentTimeMillis(), target)));
    }

    @Override
    protected void delete(String path) {
        exclusive(() -> {
            Dir parent = changeableParent(path);
            Node node = child(parent, name(path), path);
            if (node instanceof Dir && !((Dir) node).children.isEmpty()) {
                throw StoreException.failure(FS_ERR_EXIST, "not empty: " + path);
            }
            detach(parent, name(path));
            return null;
        });
    }

    @Override
    protected void rename(String from, String to) {
        exclusive(() -> {
            Dir fromParent = changeableParent(from);
            Node node = child(fromParent, name(from), from);
            Dir toParent = changeableParent(to);
            if (from.equals(to)) {
                return null;
            }
            if (node instanceof Dir && to.startsWith(from + "/")) {
                throw StoreException.failure(FS_ERR_IO, "into itself: " + from + " -> " + to);
            }
            Node replaced = toParent.children.get(name(to));
            if (replaced != null) {
                checkReplaceable(node, replaced, to);
                detach(toParent, name(to));
            }
            fromParent.children.remove(name(from));
            add(toParent, name(to), node);
            fromParent.touch(System.currentTimeMillis());
            return null;
        });
    }

    @Override
    protected void release(String path, String handle) {
        OpenFile open = handles.remove(handle);
        if (open == null) {
            throw StoreException.failure(FS_ERR_IO, "not open: " + handle);
        }
        open.file().closed();
    }

    @Override
    protected List<String> readdir(String path) {
        return shared(() -> {
            Node node = lookup(path);
            if (!(node instanceof Dir)) {
                throw StoreException.failure(FS_ERR_IO, "not a directory: " + path);
            }
            return new ArrayList<>(((Dir) node).children.keySet());
        });
    }

    @Override
    protected void utimens(String path, long accessed, long modified) {
        shared(() -> {
            Node node = lookup(path);
            node.accessed = accessed;
            node.modified = modified;
            return null;
        });
    }

    @Override
    protected void truncate(String path, long size) {
        shared(() -> {
            File file = file(lookup(path), path);
            if (!file.writable) {
                throw StoreException.failure(FS_ERR_ACCES, "read-only: " + path);
            }
            file.truncate(size);
            return null;
        });
    }

    @Override
    protected String readlink(String path) {
        Node node = shared(() -> lookup(path));
        if (!(node instanceof Link)) {
            throw StoreException.failure(FS_ERR_IO, "not a link: " + path);
        }
        return ((Link) node).target;
    }

    @Override
    protected int read(String handle, byte[] buffer, int size, long offset) {
        return handles.get(handle).file().read(buffer, size, offset);
    }

    @Override
    protected int write(String handle, byte[] buffer, int size, long offset) {
        OpenFile open = handles.get(handle);
        if (!open.access().writes()) {
            throw StoreException.failure(FS_ERR_ACCES, "opened for reading: " + handle);
        }
        return open.file().write(buffer, size, offset);
    }

    private interface Step<T> {
        T run();
    }

    private <T> T shared(Step<T> step) {
        return locked(tree.readLock(), step);
    }

    private <T> T exclusive(Step<T> step) {
        return locked(tree.writeLock(), step);
    }

    private static <T> T locked(Lock lock, Step<T> step) {
        lock.lock();
        try {
            return step.run();
        } finally {
            lock.unlock();
        }
    }

    private boolean reserve(long bytes) {
        for (;;) {
            long now = used.get();
            if (now + bytes > capacity) {
                return false;
            }
            if (used.compareAndSet(now, now + bytes)) {
                return true;
            }
        }
    }

    /** The node at an absolute path; links are not followed (the kernel resolves them). */
    private Node lookup(String path) {
        if (path == null || !path.startsWith("/")) {
            throw StoreException.notFound(String.valueOf(path));
        }
        Node node = root;
        for (String part : path.split("/")) {
            if (part.isEmpty()) {
                continue;
            }
            if (!(node instanceof Dir)) {
                throw StoreException.notFound(path);
            }
            node = child((Dir) node, part, path);
        }
        return node;
    }

    private static Node child(Dir dir, String name, String path) {
        Node node = dir.children.get(name);
        if (node == null) {
            throw StoreException.notFound(path);
        }
        return node;
    }

    /** The directory that holds `path`, which must be writable; the root has no parent. */
    private Dir changeableParent(String path) {
        if (name(path).isEmpty()) {
            throw StoreException.failure(FS_ERR_ACCES, "the root cannot change: " + path);
        }
        Node parent = lookup(path.substring(0, path.lastIndexOf('/') + 1));
        if (!(parent instanceof Dir)) {
            throw StoreException.notFound(path);
        }
        if (!parent.writable) {
            throw StoreException.failure(FS_ERR_ACCES, "read-only directory: " + path);
        }
        return (Dir) parent;
    }

    private static String name(String path) {
        return path.substring(path.lastIndexOf('/') + 1);
    }

    private static File file(Node node, String path) {
        if (node instanceof Dir) {
            throw StoreException.failure(FS_ERR_ISDIR, "directory: " + path);
        }
        if (!(node instanceof File)) {
            throw StoreException.failure(FS_ERR_IO, "not a file: " + path);
        }
        return (File) node;
    }

    private static Void add(Dir parent, String name, Node node) {
        if (parent.children.putIfAbsent(name, node) != null) {
            throw StoreException.failure(FS_ERR_EXIST, "exists: " + name);
        }
        parent.touch(System.currentTimeMillis());
        return null;
    }

    private static void detach(Dir parent, String name) {
        Node node = parent.children.remove(name);
        if (node instanceof File) {
            ((File) node).unlinked();
        }
        parent.touch(System.currentTimeMillis());
    }

    /** As rename(2): a directory replaces only an empty directory, a non-directory no directory. */
    private static void checkReplaceable(Node moved, Node replaced, String to) {
        boolean movedDir = moved instanceof Dir;
        boolean replacedDir = replaced instanceof Dir;
        if (!movedDir && replacedDir) {
            throw StoreException.failure(FS_ERR_ISDIR, "directory: " + to);
        }
        if (movedDir && !replacedDir) {
            throw StoreException.failure(FS_ERR_IO, "not a directory: " + to);
        }
        if (movedDir && !((Dir) replaced).children.isEmpty()) {
            throw StoreException.failure(FS_ERR_EXIST, "not empty: " + to);
        }
    }
}
