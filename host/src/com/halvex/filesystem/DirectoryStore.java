package com.halvex.filesystem;

import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ACCES;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_EXIST;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_IO;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ISDIR;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_NOSPC;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.NonReadableChannelException;
import java.nio.channels.NonWritableChannelException;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryNotEmptyException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileStore;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributeView;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.function.IntSupplier;

/**
 * Serves an existing directory through the mount. Every request path is checked before use: its
 * components must be plain names, the directory that holds the entry is resolved to its real
 * path and must lie inside the served directory, and the entry itself is used without following
 * a link, so neither ".." nor a symbolic link (absolute or relative) leads out. Links are
 * created and read as text; following them is left to the kernel, which resolves what the
 * mount shows. Devices, pipes and sockets are neither listed nor served. Names are used as the
 * very bytes on disk, whether or not they are valid UTF-8 (see {@link FileNames}).
 */
public final class DirectoryStore extends BaseStore {
    private static final LinkOption[] NO_FOLLOW = {LinkOption.NOFOLLOW_LINKS};

    private record OpenChannel(FileChannel channel, Access access) {}

    private interface IoStep<T> {
        T run() throws IOException;
    }

    private final Path root;
    private final FileStore fileStore;
    private final HandleTable<OpenChannel> handles = new HandleTable<>();

    /** Serves `directory`, which must exist; a link to a directory serves its target. */
    public DirectoryStore(Path directory) throws IOException {
        root = directory.toRealPath();
        if (!Files.isDirectory(root)) {
            throw new NoSuchFileException(directory.toString(), null, "not a directory");
        }
        fileStore = Files.getFileStore(root);
    }

    /** The served directory, as a real path. */
    public Path root() {
        return root;
    }

    /** Number of handles given out and not yet released. */
    public int openFiles() {
        return handles.size();
    }

    @Override
    protected Attributes getattr(String path) {
        return io(() -> {
            PosixFileAttributes a = Files.readAttributes(inside(path), PosixFileAttributes.class, NO_FOLLOW);
            EntryType type = a.isDirectory() ? EntryType.DIRECTORY
                    : a.isSymbolicLink() ? EntryType.SYMLINK
                    : a.isRegularFile() ? EntryType.FILE : null;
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
        Path p = io(() -> inside(path));
        IoStep<String> opening = () -> {
            if (Files.isDirectory(p, NO_FOLLOW)) {
                throw StoreException.failure(FS_ERR_ISDIR, "directory: " + path);
            }
            Set<OpenOption> options = new HashSet<>();
            options.add(LinkOption.NOFOLLOW_LINKS);
            if (access.reads()) {
                options.add(StandardOpenOption.READ);
            }
            if (access.writes()) {
                options.add(StandardOpenOption.WRITE);
            }
            return handles.add(new OpenChannel(FileChannel.open(p, options), access));
        };
        return access.writes() ? change(opening, () -> FS_ERR_IO) : io(opening);
    }

    @Override
    protected String create(String path) {
        Path p = io(() -> inside(path));
        return change(() -> handles.add(new OpenChannel(FileChannel.open(p, StandardOpenOption.CREATE,
                StandardOpenOption.READ, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS),
                Access.READ_WRITE)), () -> directoryIn(p));
    }

    @Override
    protected void mkdir(String path) {
        Path p = io(() -> inside(path));
        change(() -> Files.createDirectory(p), () -> FS_ERR_IO);
    }

    @Override
    protected void delete(String path) {
        Path p = io(() -> inside(path));
        if (p.equals(root)) {
            throw StoreException.failure(FS_ERR_ACCES, "the served directory itself");
        }
        change(() -> {
            Files.delete(p);
            return null;
        }, () -> FS_ERR_IO);
    }

    @Override
    protected void rename(String from, String to) {
        Path source = io(() -> inside(from));
        if (source.equals(root)) {
            throw StoreException.failure(FS_ERR_ACCES, "the served directory itself");
        }
        Path target = io(() -> inside(to));
        change(() -> Files.move(source, target, StandardCopyOption.ATOMIC_MOVE),  // rename(2)
                () -> renameRefusal(source, target));
    }

    @Override
    protected void release(String path, String handle) {
        OpenChannel open = handles.remove(handle);
        if (open == null) {
            throw StoreException.failure(FS_ERR_IO, "not open: " + handle);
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
            Path dir = inside(path).toRealPath();  // a link to a directory resolves, and must stay inside
            if (!dir.startsWith(root)) {
                throw StoreException.failure(FS_ERR_ACCES, "outside the served directory: " + path);
            }
            try (DirectoryStream<Path> entries = Files.newDirectoryStream(dir)) {
                for (Path entry : entries) {
                    if (served(entry)) {
                        names.add(FileNames.name(entry));
                    }
                }
            }
            return names;
        });
    }

    @Override
    protected void utimens(String path, long accessed, long modified) {
        Path p = io(() -> inside(path));
        change(() -> {
            Files.getFileAttributeView(p, BasicFileAttributeView.class, NO_FOLLOW)
                    .setTimes(FileTime.fromMillis(modified), FileTime.fromMillis(accessed), null);
            return null;
        }, () -> FS_ERR_IO);
    }

    /** Shortens with truncate; lengthens by writing the last byte, which leaves a hole before it. */
    @Override
    protected void truncate(String path, long size) {
        Path p = io(() -> inside(path));
        change(() -> {
            try (FileChannel channel = FileChannel.open(p, StandardOpenOption.WRITE,
                    LinkOption.NOFOLLOW_LINKS)) {
                long current = channel.size();
                if (size < current) {
                    channel.truncate(size);
                } else if (size > current) {
                    channel.write(ByteBuffer.allocate(1), size - 1);
                }
            }
            return null;
        }, () -> directoryIn(p));
    }

    @Override
    protected void symlink(String path, String target) {
        Path p = io(() -> inside(path));
        change(() -> Files.createSymbolicLink(p, FileNames.path(FileNames.bytes(target))), () -> FS_ERR_IO);
    }

    @Override
    protected String readlink(String path) {
        return io(() -> FileNames.text(Files.readSymbolicLink(inside(path))));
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
        }, () -> FS_ERR_IO);
    }

    /**
     * The real location of a request path. Each component must be a plain name; the directory
     * holding the entry is resolved through its links and must be the served directory or lie
     * below it; the last component is not resolved, so the caller works on the entry itself.
     */
    private Path inside(String path) throws IOException {
        if (path == null || !path.startsWith("/")) {
            throw StoreException.notFound(String.valueOf(path));
        }
        String relative = path.substring(1);
        if (relative.isEmpty()) {
            return root;
        }
        for (String part : relative.split("/", -1)) {
            if (part.isEmpty() || part.equals(".") || part.equals("..")) {
                throw StoreException.failure(FS_ERR_ACCES, "not a plain path: " + path);
            }
        }
        Path entry = root.resolve(FileNames.path(FileNames.bytes(relative)));
        Path parent = entry.getParent().toRealPath();
        if (!Files.isDirectory(parent)) {
            throw StoreException.notFound(path);
        }
        if (!parent.startsWith(root)) {
            throw StoreException.failure(FS_ERR_ACCES, "outside the served directory: " + path);
        }
        return parent.resolve(entry.getFileName());
    }

    private static boolean served(Path entry) {
        try {
            PosixFileAttributes a = Files.readAttributes(entry, PosixFileAttributes.class, NO_FOLLOW);
            return a.isDirectory() || a.isRegularFile() || a.isSymbolicLink();
        } catch (IOException e) {
            return false;  // gone since it was listed
        }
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
            throw StoreException.failure(FS_ERR_IO, e.toString());
        } catch (NonWritableChannelException | NonReadableChannelException e) {
            throw StoreException.failure(FS_ERR_ACCES, "not opened for that: " + e);
        }
    }

    /**
     * Runs a step that changes the served tree at paths already resolved. A failure without a
     * type is told by the state it left: `explain` knows the step's own cases (a directory in the
     * way); else a read-only file store refused it, or a full one, or it is an I/O error.
     */
    private <T> T change(IoStep<T> step, IntSupplier explain) {
        return io(() -> {
            try {
                return step.run();
            } catch (IOException e) {
                if (typedError(e) != FS_ERR_IO || e instanceof NoSuchFileException) {
                    throw e;
                }
                throw StoreException.failure(stateError(explain), e.toString());
            }
        });
    }

    private static int typedError(IOException e) {
        if (e instanceof FileAlreadyExistsException || e instanceof DirectoryNotEmptyException) {
            return FS_ERR_EXIST;
        }
        return e instanceof AccessDeniedException ? FS_ERR_ACCES : FS_ERR_IO;
    }

    private int stateError(IntSupplier explain) {
        int error = explain.getAsInt();
        if (error != FS_ERR_IO) {
            return error;
        }
        try {
            if (fileStore.isReadOnly()) {
                return FS_ERR_ACCES;
            }
            return fileStore.getUsableSpace() == 0 ? FS_ERR_NOSPC : FS_ERR_IO;
        } catch (IOException e) {
            return FS_ERR_IO;
        }
    }

    /** A file operation that met a directory. */
    private static int directoryIn(Path p) {
        return Files.isDirectory(p, NO_FOLLOW) ? FS_ERR_ISDIR : FS_ERR_IO;
    }

    /** rename(2) onto a directory: a file may not replace it, nor anything replace a full one. */
    private static int renameRefusal(Path source, Path target) {
        if (!Files.isDirectory(target, NO_FOLLOW)) {
            return FS_ERR_IO;
        }
        if (!Files.isDirectory(source, NO_FOLLOW)) {
            return FS_ERR_ISDIR;
        }
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(target)) {
            return entries.iterator().hasNext() ? FS_ERR_EXIST : FS_ERR_IO;
        } catch (IOException e) {
            return FS_ERR_IO;
        }
    }
}
