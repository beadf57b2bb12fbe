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
        return io(() -> {
            Path p = inside(path);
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
        });
    }

    @Override
    protected String create(String path) {
        return io(() -> handles.add(new OpenChannel(FileChannel.open(inside(path), StandardOpenOption.CREATE,
                StandardOpenOption.READ, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS),
                Access.READ_WRITE)));
    }

    @Override
    protected void mkdir(String path) {
        io(() -> Files.createDirectory(inside(path)));
    }

    @Override
    protected void delete(String path) {
        io(() -> {
            Path p = inside(path);
            if (p.equals(root)) {
                throw StoreException.failure(FS_ERR_ACCES, "the served directory itself");
            }
            Files.delete(p);
            return null;
        });
    }

    @Override
    protected void rename(String from, String to) {
        io(() -> {
            Path source = inside(from);
            if (source.equals(root)) {
                throw StoreException.failure(FS_ERR_ACCES, "the served directory itself");
            }
            return Files.move(source, inside(to), StandardCopyOption.ATOMIC_MOVE);  // rename(2)
        });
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
        io(() -> {
            Files.getFileAttributeView(inside(path), BasicFileAttributeView.class, NO_FOLLOW)
                    .setTimes(FileTime.fromMillis(modified), FileTime.fromMillis(accessed), null);
            return null;
        });
    }

    /** Shortens with truncate; lengthens by writing the last byte, which leaves a hole before it. */
    @Override
    protected void truncate(String path, long size) {
        io(() -> {
            try (FileChannel channel = FileChannel.open(inside(path), StandardOpenOption.WRITE,
                    LinkOption.NOFOLLOW_LINKS)) {
                long current = channel.size();
                if (size < current) {
                    channel.truncate(size);
                } else if (size > current) {
                    channel.write(ByteBuffer.allocate(1), size - 1);
                }
            }
            return null;
        });
    }

    @Override
    protected void symlink(String path, String target) {
        io(() -> Files.createSymbolicLink(inside(path), FileNames.path(FileNames.bytes(target))));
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
        return io(() -> {
            ByteBuffer from = ByteBuffer.wrap(buffer, 0, size);
            while (from.hasRemaining()) {
                channel.write(from, offset + from.position());
            }
            return size;
        });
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

    /** Runs a file-system step, turning what Java throws into the host error it stands for. */
    private static <T> T io(IoStep<T> step) {
        try {
            return step.run();
        } catch (NoSuchFileException e) {
            throw StoreException.notFound(e.getFile());
        } catch (FileAlreadyExistsException | DirectoryNotEmptyException e) {
            throw StoreException.failure(FS_ERR_EXIST, e.toString());
        } catch (AccessDeniedException e) {
            throw StoreException.failure(FS_ERR_ACCES, e.toString());
        } catch (FileSystemException e) {
            throw StoreException.failure(errorOf(e.getReason()), e.toString());
        } catch (IOException | InvalidPathException e) {
            throw StoreException.failure(FS_ERR_IO, e.toString());
        } catch (NonWritableChannelException | NonReadableChannelException e) {
            throw StoreException.failure(FS_ERR_ACCES, "not opened for that: " + e);
        }
    }

    /** The host error for the system's message text (what Java keeps of errno). */
    private static int errorOf(String reason) {
        if (reason == null) {
            return FS_ERR_IO;
        }
        switch (reason) {
            case "Is a directory":
                return FS_ERR_ISDIR;
            case "No space left on device":
            case "Disk quota exceeded":
                return FS_ERR_NOSPC;
            case "Permission denied":
            case "Operation not permitted":
            case "Read-only file system":
                return FS_ERR_ACCES;
            case "File exists":
            case "Directory not empty":
                return FS_ERR_EXIST;
            default:
                return FS_ERR_IO;
        }
    }
}
