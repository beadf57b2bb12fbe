package com.halvex.filesystem;


import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import java.util.function.Supplier;

/**
 * A filesystem kept in memory: directories, files and symbolic links with times and a writable
 * flag. File contents live in chunks that are allocated only where data was written, so a sparse
 * file far beyond 4 GiB costs only what it holds. The space in use is counted against a fixed
 * capacity, which statfs reports: the bytes of file data and what the heap holds for each entry,
 * its name and each chunk, so that a store of many small files is refused with ENOSPC before it
 * fills the heap.
 *
 * <p>Locking: one read-write lock guards the tree (names and their nodes), and each file has a
 * read-write lock of its own for its contents, always taken after the tree lock. Reads and writes
 * reach the file through its handle and take only the file's lock, so data traffic on different
 * files, and reads of one file, run in parallel. Times, sizes and flags are volatile, so getattr
 * never waits for a write.
 */
public final class MemoryStore extends BaseStore {
    static final int CHUNK = 64 * 1024;

    // What the heap holds beyond the bytes of names, link targets and data, in bytes: measured on
    // the 64-bit JVM with compressed references (a 32-bit one takes about 8 % less) and rounded
    // up. MemoryStoreTest measures them again against the heap.
    static final long FILE_COST      = 240;  // the node, its lock and its empty chunk table
    static final long DIRECTORY_COST =  96;  // the node and its empty table of names
    static final long LINK_COST      =  48;  // the node
    static final long NAME_COST      =  48;  // a name's place in its directory's table
    static final long TEXT_COST      =  48;  // a String and its array, with their alignment
    static final long CHUNK_COST     = 144;  // a chunk's array header, table entry, key and slot

    private abstract static sealed class Node permits Dir, Link, FileNode {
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

        /** What the node holds in the heap, counted from its creation until it is discarded. */
        abstract long cost();

        void touch(long now) {
            modified = now;
        }
    }

    private static final class Dir extends Node {
        private final TreeMap<String, Node> children = new TreeMap<>();
        // The names in order, as the last listing took them, until the next change: a directory
        // is mostly listed more often than it changes, and walking a large tree map for every
        // listing was most of the store's part in it. Built under the shared lock (readers that
        // race build the same list) and dropped under the exclusive one.
        private volatile List<String> names;

        Dir(long now) {
            super(now);
        }

        Node get(String name) {
            return children.get(name);
        }

        boolean isEmpty() {
            return children.isEmpty();
        }

        void put(String name, Node node) {
            names = null;
            children.put(name, node);
        }

        Node remove(String name) {
            names = null;
            return children.remove(name);
        }

        List<String> names() {
            List<String> listed = names;
            if (listed == null) {
                String[] sorted = children.keySet().toArray(new String[0]);
                listed = Collections.unmodifiableList(Arrays.asList(sorted));
                names = listed;
            }
            return listed;
        }

        @Override
        EntryType type() {
            return EntryType.DIRECTORY;
        }

        @Override
        long size() {
            return 0;
        }

        @Override
        long cost() {
            return DIRECTORY_COST;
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

        @Override
        long cost() {
            return LINK_COST + textCost(target);
        }
    }

    /** A file's contents. Bytes at or beyond `size`, and bytes beyond a chunk's array, are zero. */
    private final class FileNode extends Node {
        final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
        final Map<Long, byte[]> chunks = new HashMap<>();
        volatile long size;
        boolean linked = true;  // guarded by lock, like opens
        int opens;

        FileNode(long now) {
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

        /** The node alone: its chunks are counted as they are allocated. */
        @Override
        long cost() {
            return FILE_COST;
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
                    throw StoreException.failure(HostError.ENOSPC, "store full");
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
            if (!reserve(chunkCost(grown) - chunkCost(old))) {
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
                            used.addAndGet(-chunkCost(e.getValue().length));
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

        /** Runs `change` under the lock; the file goes once no name and no handle is left. */
        private void withLock(Runnable change) {
            Lock l = lock.writeLock();
            l.lock();
            try {
                boolean held = linked || opens > 0;
                change.run();
                if (held && !linked && opens == 0) {
                    chunks.values().forEach(c -> used.addAndGet(-chunkCost(c.length)));
                    chunks.clear();
                    used.addAndGet(-cost());
                }
            } finally {
                l.unlock();
            }
        }
    }

    private record OpenFile(FileNode file, Access access) {}

    private final ReentrantReadWriteLock tree = new ReentrantReadWriteLock();
    private final Dir root = new Dir(System.currentTimeMillis());
    private final HandleTable<OpenFile> handles = new HandleTable<>();
    private final long capacity;
    private final AtomicLong used = new AtomicLong();

    /** A store of half the JVM's maximum heap. */
    public MemoryStore() {
        this(Runtime.getRuntime().maxMemory() / 2);
    }

    /**
     * A store of a given capacity.
     *
     * @param capacityBytes the most bytes of file data and entries, as counted here, it holds
     */
    public MemoryStore(long capacityBytes) {
        if (capacityBytes < 0) {
            throw new IllegalArgumentException("capacity " + capacityBytes);
        }
        capacity = capacityBytes;
    }

    /**
     * Sets the writable flag of an entry (an entry that is not writable refuses changes).
     *
     * @param path the entry's path
     * @param writable the flag
     */
    public void setWritable(String path, boolean writable) {
        withShared(() -> lookup(path).writable = writable);
    }

    /** {@return the number of handles given out and not yet released} */
    public int openFiles() {
        return handles.size();
    }

    /** {@return the bytes of the capacity in use: file data and what the entries cost} */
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
        return new Capacity(capacity / 1024, Math.max(0, capacity - used.get()) / 1024);
    }

    @Override
    protected String open(String path, Access access) {
        return shared(() -> {
            FileNode file = file(lookup(path), path);
            if (access.writes() && !file.writable) {
                throw StoreException.failure(HostError.EACCES, "read-only: " + path);
            }
            file.opened();
            return handles.add(new OpenFile(file, access));
        });
    }

    @Override
    protected String create(String path) {
        return exclusive(() -> {
            Dir parent = changeableParent(path);
            Node existing = parent.get(name(path));
            FileNode file;
            if (existing == null) {
                file = new FileNode(System.currentTimeMillis());
                add(parent, name(path), file);
            } else {
                file = file(existing, path);
                if (!file.writable) {
                    throw StoreException.failure(HostError.EACCES, "read-only: " + path);
                }
            }
            file.opened();
            return handles.add(new OpenFile(file, Access.READ_WRITE));
        });
    }

    @Override
    protected void mkdir(String path) {
        withExclusive(() -> add(changeableParent(path), name(path), new Dir(System.currentTimeMillis())));
    }

    @Override
    protected void symlink(String path, String target) {
        withExclusive(() -> add(changeableParent(path), name(path), new Link(System.currentTimeMillis(), target)));
    }

    @Override
    protected void delete(String path) {
        withExclusive(() -> {
            Dir parent = changeableParent(path);
            if (child(parent, name(path), path) instanceof Dir dir && !dir.isEmpty()) {
                throw StoreException.failure(HostError.EEXIST, "not empty: " + path);
            }
            detach(parent, name(path));
        });
    }

    @Override
    protected void rename(String from, String to) {
        withExclusive(() -> {
            Dir fromParent = changeableParent(from);
            Node node = child(fromParent, name(from), from);
            Dir toParent = changeableParent(to);
            if (from.equals(to)) {
                return;
            }
            if (node instanceof Dir && to.startsWith(from + "/")) {
                throw StoreException.failure(HostError.EIO, "into itself: " + from + " -> " + to);
            }
            Node replaced = toParent.get(name(to));
            if (replaced != null) {
                checkReplaceable(node, replaced, to);
            } else {
                claim(entryCost(name(to)), to);
            }
            fromParent.remove(name(from));
            used.addAndGet(-entryCost(name(from)));
            // A replaced entry's place, and the name it holds, go to the node that replaces it.
            toParent.put(name(to), node);
            if (replaced != null) {
                discard(replaced);
            }
            long now = System.currentTimeMillis();
            fromParent.touch(now);
            toParent.touch(now);
        });
    }

    @Override
    protected void release(String path, String handle) {
        OpenFile open = handles.remove(handle);
        if (open == null) {
            throw StoreException.failure(HostError.EIO, "not open: " + handle);
        }
        open.file().closed();
    }

    @Override
    protected List<String> readdir(String path) {
        return shared(() -> {
            if (!(lookup(path) instanceof Dir dir)) {
                throw StoreException.failure(HostError.EIO, "not a directory: " + path);
            }
            return dir.names();
        });
    }

    @Override
    protected void utimens(String path, long accessed, long modified) {
        withShared(() -> {
            Node node = lookup(path);
            node.accessed = accessed;
            node.modified = modified;
        });
    }

    @Override
    protected void truncate(String path, long size) {
        withShared(() -> {
            FileNode file = file(lookup(path), path);
            if (!file.writable) {
                throw StoreException.failure(HostError.EACCES, "read-only: " + path);
            }
            file.truncate(size);
        });
    }

    @Override
    protected String readlink(String path) {
        if (!(shared(() -> lookup(path)) instanceof Link link)) {
            throw StoreException.failure(HostError.EIO, "not a link: " + path);
        }
        return link.target;
    }

    @Override
    protected int read(String handle, byte[] buffer, int size, long offset) {
        return handles.get(handle).file().read(buffer, size, offset);
    }

    @Override
    protected int write(String handle, byte[] buffer, int size, long offset) {
        OpenFile open = handles.get(handle);
        if (!open.access().writes()) {
            throw StoreException.failure(HostError.EACCES, "opened for reading: " + handle);
        }
        return open.file().write(buffer, size, offset);
    }

    private <T> T shared(Supplier<T> step) {
        return locked(tree.readLock(), step);
    }

    private <T> T exclusive(Supplier<T> step) {
        return locked(tree.writeLock(), step);
    }

    private void withShared(Runnable step) {
        shared(withoutResult(step));
    }

    private void withExclusive(Runnable step) {
        exclusive(withoutResult(step));
    }

    private static Supplier<Void> withoutResult(Runnable step) {
        return () -> {
            step.run();
            return null;
        };
    }

    private static <T> T locked(Lock lock, Supplier<T> step) {
        lock.lock();
        try {
            return step.get();
        } finally {
            lock.unlock();
        }
    }


    /** Takes `bytes` of the capacity, or nothing when that much is not left. */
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

    /** Takes `bytes` of the capacity for a new entry at `path`; ENOSPC when that much is not left. */
    private void claim(long bytes, String path) {
        if (!reserve(bytes)) {
            throw StoreException.failure(HostError.ENOSPC, "store full: " + path);
        }
    }

    /** A name or a link target: the String, its array and its characters, one byte each where all fit. */
    private static long textCost(String text) {
        boolean latin1 = text.chars().allMatch(c -> c <= 0xff);
        return TEXT_COST + (latin1 ? 1L : 2L) * text.length();
    }

    private static long entryCost(String name) {
        return NAME_COST + textCost(name);
    }

    private static long chunkCost(int length) {
        return length == 0 ? 0 : CHUNK_COST + length;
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
            if (!(node instanceof Dir dir)) {
                throw StoreException.notFound(path);
            }
            node = child(dir, part, path);
        }
        return node;
    }

    private static Node child(Dir dir, String name, String path) {
        Node node = dir.get(name);
        if (node == null) {
            throw StoreException.notFound(path);
        }
        return node;
    }

    /** The directory that holds `path`, which must be writable; the root has no parent. */
    private Dir changeableParent(String path) {
        if (name(path).isEmpty()) {
            throw StoreException.failure(HostError.EACCES, "the root cannot change: " + path);
        }
        if (!(lookup(path.substring(0, path.lastIndexOf('/') + 1)) instanceof Dir parent)) {
            throw StoreException.notFound(path);
        }
        if (!parent.writable) {
            throw StoreException.failure(HostError.EACCES, "read-only directory: " + path);
        }
        return parent;
    }

    private static String name(String path) {
        return path.substring(path.lastIndexOf('/') + 1);
    }

    private static FileNode file(Node node, String path) {
        if (node instanceof Dir) {
            throw StoreException.failure(HostError.EISDIR, "directory: " + path);
        }
        if (!(node instanceof FileNode file)) {
            throw StoreException.failure(HostError.EIO, "not a file: " + path);
        }
        return file;
    }

    /** Enters a new node under `name`, its cost and its name's taken first. */
    private void add(Dir parent, String name, Node node) {
        if (parent.get(name) != null) {
            throw StoreException.failure(HostError.EEXIST, "exists: " + name);
        }
        claim(entryCost(name) + node.cost(), name);
        parent.put(name, node);
        parent.touch(System.currentTimeMillis());
    }

    private void detach(Dir parent, String name) {
        discard(parent.remove(name));
        used.addAndGet(-entryCost(name));
        parent.touch(System.currentTimeMillis());
    }

    /** A node that lost its name gives back its cost; a file only once no handle is left. */
    private void discard(Node node) {
        if (node instanceof FileNode file) {
            file.unlinked();
        } else {
            used.addAndGet(-node.cost());
        }
    }

    /** As rename(2): a directory replaces only an empty directory, a non-directory no directory. */
    private static void checkReplaceable(Node moved, Node replaced, String to) {
        boolean movedDir = moved instanceof Dir;
        boolean replacedDir = replaced instanceof Dir;
        if (!movedDir && replacedDir) {
            throw StoreException.failure(HostError.EISDIR, "directory: " + to);
        }
        if (movedDir && !replacedDir) {
            throw StoreException.failure(HostError.EIO, "not a directory: " + to);
        }
        if (replaced instanceof Dir dir && movedDir && !dir.isEmpty()) {
            throw StoreException.failure(HostError.EEXIST, "not empty: " + to);
        }
    }
}
