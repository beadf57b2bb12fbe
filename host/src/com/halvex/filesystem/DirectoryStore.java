package com.halvex.filesystem;

import static com.halvex.filesystem.OpenDirectory.NO_FOLLOW;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.NonReadableChannelException;
import java.nio.channels.NonWritableChannelException;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryNotEmptyException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileStore;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.function.Function;
import java.util.function.Supplier;

/**
 * Serves an existing directory through the mount. The directory is held open from the start, and
 * every request path is walked from it one plain name at a time, each directory opened relative
 * to the one before without following a link ({@link OpenDirectory}); the entry itself is then
 * used relative to the directory that holds it, again without following a link. So neither "..",
 * nor a symbolic link (absolute or relative), nor a link or directory exchanged in at any moment
 * leads out, and a path is not limited in length. Links are created and read as text; following
 * them is left to the kernel, which resolves what the mount shows. Devices, pipes and sockets are
 * neither listed nor served: an entry is checked before it is opened, through a descriptor that
 * opens nothing, and creating over one or renaming onto one is refused. Names are used as the
 * very bytes on disk, whether or not they are valid UTF-8 (see {@link FileNames}).
 */
public final class DirectoryStore extends BaseStore {
    private record OpenChannel(FileChannel channel, Access access) {}

    private interface IoStep<T> {
        T run() throws IOException;
    }

    private interface PlaceStep<T> {
        T run(Place place) throws IOException;
    }

    private interface PlaceAction {
        void run(Place place) throws IOException;
    }

    /**
     * Where a request path leads: the open directory that holds the entry and the entry's name in
     * it, or the served directory itself (no name). Closing it closes the directory unless it is
     * the served one, which stays open.
     */
    private final class Place implements AutoCloseable {
        final OpenDirectory dir;
        final byte[] bytes;
        final Path name;

        Place(OpenDirectory dir, byte[] bytes) {
            this.dir = dir;
            this.bytes = bytes;
            name = bytes == null ? null : FileNames.path(bytes);
        }

        /** The entry's name; the served directory itself is refused. */
        Path name() {
            if (name == null) {
                throw StoreException.failure(HostError.EACCES, "the served directory itself");
            }
            return name;
        }

        /** The entry, as a path the kernel resolves through the open directory. */
        Path entry() {
            return dir.entry(name());
        }

        PosixFileAttributes attributes() throws IOException {
            return name == null ? dir.attributes() : dir.attributes(name);
        }

        /** The entry's attributes; an entry of a kind the store does not serve is refused with `error`. */
        PosixFileAttributes served(HostError error) throws IOException {
            PosixFileAttributes a = attributes();
            if (type(a) == null) {
                throw StoreException.failure(error, "neither a file, a directory nor a link: " + name);
            }
            return a;
        }

        /**
         * Opens the entry, which must be a regular file: pinned without following a link, its
         * kind checked, then that very inode opened, so that no pipe is waited on and no device
         * opened, whatever is exchanged in under the name meanwhile.
         */
        FileChannel openFile(Set<OpenOption> options) throws IOException {
            try (OpenDirectory.Pinned entry = dir.pin(bytes())) {
                PosixFileAttributes a = entry.attributes();
                if (a.isDirectory()) {
                    throw StoreException.failure(HostError.EISDIR, "directory: " + name);
                }
                if (!a.isRegularFile()) {
                    throw StoreException.failure(HostError.ENXIO, "not a file: " + name);
                }
                return FileChannel.open(entry.path, options);
            }
        }

        private byte[] bytes() {
            name();
            return bytes;
        }

        @Override
        public void close() throws IOException {
            if (dir != root) {
                dir.close();
            }
        }
    }

    private final Path rootPath;
    private final OpenDirectory root;
    private final FileStore fileStore;
    private final HandleTable<OpenChannel> handles = new HandleTable<>();

    /**
     * Serves a directory; a link to a directory serves its target.
     *
     * @param directory the directory, which must exist
     * @throws IOException when it does not, is no directory or cannot be opened
     */
    public DirectoryStore(Path directory) throws IOException {
        rootPath = directory.toRealPath();
        if (!Files.isDirectory(rootPath)) {
            throw new NoSuchFileException(directory.toString(), null, "not a directory");
        }
        root = OpenDirectory.open(rootPath);
        fileStore = Files.getFileStore(rootPath);
    }

    /** {@return the served directory, as a real path} */
    public Path root() {
        return rootPath;
    }

    /** {@return the number of handles given out and not yet released} */
    public int openFiles() {
        return handles.size();
    }

    @Override
    protected Attributes getattr(String path) {
        return at(path, place -> {
            PosixFileAttributes a = place.attributes();
            EntryType type = type(a);
            if (type == null) {
                throw StoreException.notFound(path);  // device, pipe or socket: not served
            }
            return new Attributes(type, a.permissions().contains(PosixFilePermission.OWNER_WRITE),
                    a.lastModifiedTime().toMillis(), a.lastAccessTime().toMillis(),
                    a.creationTime().toMillis(), type == EntryType.DIRECTORY ? 0 : a.size());
        });
    }

    @Override
    protected Capacity statfs(String path) {
        return io(() -> new Capacity(fileStore.getTotalSpace() / 1024, fileStore.getUsableSpace() / 1024));
    }

    @Override
    protected String open(String path, Access access) {
        Set<OpenOption> options = new HashSet<>();
        if (access.reads()) {
            options.add(StandardOpenOption.READ);
        }
        if (access.writes()) {
            options.add(StandardOpenOption.WRITE);
        }
        PlaceStep<String> opening = place -> handles.add(new OpenChannel(place.openFile(options), access));
        return access.writes() ? changeAndGet(path, opening, place -> HostError.EIO) : at(path, opening);
    }

    /**
     * Creates the file; one that is already there (another creator was first) is opened as it is,
     * and what is there of a kind the store does not serve is left alone.
     */
    @Override
    protected String create(String path) {
        return changeAndGet(path, place -> {
            FileChannel channel;
            try {
                channel = (FileChannel) place.dir.stream().newByteChannel(place.name(), Set.of(
                        StandardOpenOption.CREATE_NEW, StandardOpenOption.READ, StandardOpenOption.WRITE,
                        LinkOption.NOFOLLOW_LINKS));
            } catch (FileAlreadyExistsException e) {
                if (place.served(HostError.EEXIST).isSymbolicLink()) {
                    throw StoreException.failure(HostError.EEXIST, "a link: " + path);
                }
                channel = place.openFile(Set.of(StandardOpenOption.READ, StandardOpenOption.WRITE));
            }
            return handles.add(new OpenChannel(channel, Access.READ_WRITE));
        }, place -> HostError.EIO);
    }

    @Override
    protected void mkdir(String path) {
        changeAt(path, place -> Files.createDirectory(place.entry()), place -> HostError.EIO);
    }

    @Override
    protected void delete(String path) {
        changeAt(path, place -> {
            Path name = place.name();
            if (place.attributes().isDirectory()) {
                place.dir.stream().deleteDirectory(name);
            } else {
                place.dir.stream().deleteFile(name);
            }
        }, place -> HostError.EIO);
    }

    /**
     * rename(2); what is there under the new name of a kind the store does not serve is not
     * replaced (java.nio has no renameat2 with RENAME_NOREPLACE, so one exchanged in between the
     * check and the rename still would be).
     */
    @Override
    protected void rename(String from, String to) {
        changeAt(from, source -> {
            Path name = source.name();
            changeAt(to, target -> {
                try {
                    target.served(HostError.EACCES);
                } catch (NoSuchFileException e) {
                    // nothing there to replace
                }
                source.dir.stream().move(name, target.dir.stream(), target.name());
            }, target -> renameRefusal(source, target));
        }, place -> HostError.EIO);
    }

    @Override
    protected void release(String path, String handle) {
        OpenChannel open = handles.remove(handle);
        if (open == null) {
            throw StoreException.failure(HostError.EIO, "not open: " + handle);
        }
        io(() -> {
            open.channel().close();
            return null;
        });
    }

    @Override
    protected List<String> readdir(String path) {
        return io(() -> {
            List<String> names = new ArrayList<>();
            String[] parts = parts(path);
            // a stream is listed once: the served directory is listed through a stream of its own
            OpenDirectory dir = parts.length == 0 ? root.child(new byte[] {'.'})
                    : walk(path, parts, parts.length);
            try (dir) {
                for (Path entry : dir.stream()) {
                    Path name = entry.getFileName();
                    if (served(dir, name)) {
                        names.add(FileNames.name(name));
                    }
                }
            }
            return names;
        });
    }

    /**
     * java.nio sets times through a descriptor it opens, so a file or directory is pinned and
     * checked first (a pipe would keep the open waiting); a link's times are set by its name
     * (lutimes), which leaves a pipe exchanged in for the link between the check and java.nio's own
     * lstat to be waited on.
     */
    @Override
    protected void utimens(String path, long accessed, long modified) {
        FileTime modifiedTime = FileTime.fromMillis(modified);
        FileTime accessedTime = FileTime.fromMillis(accessed);
        changeAt(path, place -> {
            if (place.name == null) {
                place.dir.stream().getFileAttributeView(BasicFileAttributeView.class)
                        .setTimes(modifiedTime, accessedTime, null);
                return;
            }
            try (OpenDirectory.Pinned entry = place.dir.pin(place.bytes)) {
                PosixFileAttributes a = entry.attributes();
                if (type(a) == null) {
                    throw StoreException.failure(HostError.ENXIO, "neither a file, a directory nor a link: " + path);
                }
                BasicFileAttributeView view = a.isSymbolicLink()
                        ? Files.getFileAttributeView(place.entry(), BasicFileAttributeView.class, NO_FOLLOW)
                        : Files.getFileAttributeView(entry.path, BasicFileAttributeView.class);
                view.setTimes(modifiedTime, accessedTime, null);
            }
        }, place -> HostError.EIO);
    }

    /** Shortens with truncate; lengthens by writing the last byte, which leaves a hole before it. */
    @Override
    protected void truncate(String path, long size) {
        changeAt(path, place -> {
            try (FileChannel channel = place.openFile(Set.of(StandardOpenOption.WRITE))) {
                long current = channel.size();
                if (size < current) {
                    channel.truncate(size);
                } else if (size > current) {
                    channel.write(ByteBuffer.allocate(1), size - 1);
                }
            }
        }, place -> HostError.EIO);
    }

    @Override
    protected void symlink(String path, String target) {
        Path text = FileNames.path(FileNames.bytes(target));
        changeAt(path, place -> Files.createSymbolicLink(place.entry(), text), place -> HostError.EIO);
    }

    @Override
    protected String readlink(String path) {
        return at(path, place -> FileNames.text(Files.readSymbolicLink(place.entry())));
    }

    @Override
    protected int read(String handle, byte[] buffer, int size, long offset) {
        FileChannel channel = handles.get(handle).channel();
        return io(() -> {
            ByteBuffer into = ByteBuffer.wrap(buffer, 0, size);
            while (into.hasRemaining()) {
                if (channel.read(into, offset + into.position()) < 0) {
                    break;
                }
            }
            return into.position();
        });
    }

    @Override
    protected int write(String handle, byte[] buffer, int size, long offset) {
        FileChannel channel = handles.get(handle).channel();
        return change(() -> {
            ByteBuffer from = ByteBuffer.wrap(buffer, 0, size);
            while (from.hasRemaining()) {
                channel.write(from, offset + from.position());
            }
            return size;
        }, root, () -> HostError.EIO);
    }

    /** The plain names of a request path; "/" has none. */
    private static String[] parts(String path) {
        if (path == null || !path.startsWith("/")) {
            throw StoreException.notFound(String.valueOf(path));
        }
        if (path.length() == 1) {
            return new String[0];
        }
        String[] parts = path.substring(1).split("/", -1);
        for (String part : parts) {
            if (part.isEmpty() || part.equals(".") || part.equals("..")) {
                throw StoreException.failure(HostError.EACCES, "not a plain path: " + path);
            }
        }
        return parts;
    }

    /**
     * Opens the directory that the first `count` names of `path` lead to, holding each directory
     * on the way by a descriptor that opens nothing, taken relative to the one before.
     */
    private OpenDirectory walk(String path, String[] parts, int count) throws IOException {
        if (count == 0) {
            return root;
        }
        OpenDirectory.Pinned dir = null;
        try {
            for (int i = 0; i < count; ++i) {
                byte[] name = FileNames.bytes(parts[i]);
                OpenDirectory.Pinned next;
                try {
                    next = dir == null ? root.directory(name) : dir.directory(name);
                } catch (NoSuchFileException e) {
                    throw e;
                } catch (IOException e) {
                    Path entry = (dir == null ? root.itself() : dir.path).resolve(FileNames.path(name));
                    throw refusalOnTheWay(path, entry, i + 1 < parts.length, e);
                }
                if (dir != null) {
                    dir.close();
                }
                dir = next;
            }
            return dir.open();
        } finally {
            if (dir != null) {
                dir.close();
            }
        }
    }

    /** Refuses `path` for its `entry` that is a link or not a directory; else gives back `e`. */
    private static IOException refusalOnTheWay(String path, Path entry, boolean inner, IOException e) {
        BasicFileAttributes a;
        try {
            a = Files.readAttributes(entry, BasicFileAttributes.class, NO_FOLLOW);
        } catch (IOException gone) {
            return e;
        }
        if (a.isSymbolicLink()) {
            throw StoreException.failure(HostError.EACCES, "a link on the way: " + path);
        }
        if (!a.isDirectory()) {
            throw inner ? StoreException.notFound(path) : StoreException.failure(HostError.EIO, "not a directory: " + path);
        }
        return e;
    }

    /** The place a request path leads to, its directory held open. */
    private Place place(String path) throws IOException {
        String[] parts = parts(path);
        if (parts.length == 0) {
            return new Place(root, null);
        }
        byte[] name = FileNames.bytes(parts[parts.length - 1]);
        return new Place(walk(path, parts, parts.length - 1), name);
    }

    private static EntryType type(BasicFileAttributes a) {
        return a.isDirectory() ? EntryType.DIRECTORY
                : a.isSymbolicLink() ? EntryType.SYMLINK
                : a.isRegularFile() ? EntryType.FILE : null;
    }

    private static boolean served(OpenDirectory dir, Path name) {
        try {
            return type(dir.attributes(name)) != null;
        } catch (IOException e) {
            return false;  // gone since it was listed
        }
    }

    /** Runs a step that reads at the place `path` leads to. */
    private <T> T at(String path, PlaceStep<T> step) {
        return io(() -> {
            try (Place place = place(path)) {
                return step.run(place);
            }
        });
    }

    /** Runs a step that changes the served tree at the place `path` leads to (see {@link #change}). */
    private <T> T changeAndGet(String path, PlaceStep<T> step, Function<Place, HostError> explain) {
        return io(() -> {
            try (Place place = place(path)) {
                return change(() -> step.run(place), place.dir, () -> explain.apply(place));
            }
        });
    }

    /** The same for a step without a result. */
    private void changeAt(String path, PlaceAction action, Function<Place, HostError> explain) {
        changeAndGet(path, place -> {
            action.run(place);
            return null;
        }, explain);
    }

    /**
     * Runs a step that reads, turning what java.nio throws into the host error it stands for.
     * The mapping goes by exception type alone: java.nio keeps no errno, and the text it gives
     * instead is the system's message in the user's language. What has no type is an I/O error.
     */
    private static <T> T io(IoStep<T> step) {
        try {
            return step.run();
        } catch (NoSuchFileException e) {
            throw StoreException.notFound(e.getFile());
        } catch (IOException e) {
            throw StoreException.failure(typedError(e), e.toString());
        } catch (InvalidPathException e) {
            throw StoreException.failure(HostError.EIO, e.toString());
        } catch (NonWritableChannelException | NonReadableChannelException e) {
            throw StoreException.failure(HostError.EACCES, "not opened for that: " + e);
        }
    }

    /**
     * Runs a step that changes the served tree in `dir`. A failure without a type is told by the
     * state it left: `explain` knows the step's own cases (a directory in the way); else a
     * directory that may not be written (a read-only mount) refused it, or a full file store, or
     * it is an I/O error.
     */
    private <T> T change(IoStep<T> step, OpenDirectory dir, Supplier<HostError> explain) {
        return io(() -> {
            try {
                return step.run();
            } catch (IOException e) {
                if (typedError(e) != HostError.EIO || e instanceof NoSuchFileException) {
                    throw e;
                }
                throw StoreException.failure(stateError(dir, explain), e.toString());
            }
        });
    }

    private static HostError typedError(IOException e) {
        if (e instanceof FileAlreadyExistsException || e instanceof DirectoryNotEmptyException) {
            return HostError.EEXIST;
        }
        return e instanceof AccessDeniedException ? HostError.EACCES : HostError.EIO;
    }

    private HostError stateError(OpenDirectory dir, Supplier<HostError> explain) {
        HostError error = explain.get();
        if (error != HostError.EIO) {
            return error;
        }
        if (!Files.isWritable(dir.itself())) {  // access(2): false on a read-only mount, whatever the modes
            return HostError.EACCES;
        }
        try {
            return fileStore.getUsableSpace() == 0 ? HostError.ENOSPC : HostError.EIO;
        } catch (IOException e) {
            return HostError.EIO;
        }
    }

    /** rename(2) onto a directory: a file may not replace it, nor anything replace a full one. */
    private static HostError renameRefusal(Place source, Place target) {
        try {
            if (!target.attributes().isDirectory()) {
                return HostError.EIO;
            }
            if (!source.attributes().isDirectory()) {
                return HostError.EISDIR;
            }
            try (OpenDirectory full = target.dir.child(target.bytes())) {
                return full.stream().iterator().hasNext() ? HostError.EEXIST : HostError.EIO;
            }
        } catch (IOException | StoreException e) {
            return HostError.EIO;
        }
    }
}
