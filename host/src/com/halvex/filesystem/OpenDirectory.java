package com.halvex.filesystem;

import java.io.IOException;
import java.lang.reflect.AccessibleObject;
import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;

/**
 * A directory held open, so that what is done in it happens in that very directory whatever is
 * renamed, exchanged or linked in its place afterwards. java.nio's secure directory stream reads,
 * removes and renames entries relative to its descriptor (fstatat, unlinkat, renameat) but cannot
 * make a directory or a link, nor read a link; those go through /proc/self/fd/N/name, which the
 * kernel resolves by the open descriptor N, not by the directory's path again.
 *
 * <p>An entry that is to be opened is first pinned: held by an O_PATH descriptor taken without
 * following a link, which opens nothing (neither waits on a pipe nor wakes a device), so that its
 * kind can be checked before that very inode is opened through /proc/self/fd/M.
 *
 * <p>java.nio has no O_PATH open and keeps a stream's descriptor to itself, so both come from the
 * JDK's Unix provider, and the JVM must open java.base/sun.nio.fs to the host (`--add-opens
 * java.base/sun.nio.fs=ALL-UNNAMED`, or `Add-Opens: java.base/sun.nio.fs` in the manifest of the
 * jar that is run).
 */
final class OpenDirectory implements AutoCloseable {
    static final LinkOption[] NO_FOLLOW = {LinkOption.NOFOLLOW_LINKS};

    // open(2) flags of Linux on x86 and x86_64
    private static final int O_DIRECTORY = 0200000;
    private static final int O_NOFOLLOW = 0400000;
    private static final int O_CLOEXEC = 02000000;
    private static final int O_PATH = 010000000;

    private static final String OPENS = "java.base/sun.nio.fs";
    private static final Field DESCRIPTOR = internal(() -> Class.forName("sun.nio.fs.UnixSecureDirectoryStream")
            .getDeclaredField("dfd"));
    private static final Method OPENAT = internal(() -> Class.forName("sun.nio.fs.UnixNativeDispatcher")
            .getDeclaredMethod("openat", int.class, byte[].class, int.class, int.class));
    private static final Method CLOSE = internal(() -> Class.forName("sun.nio.fs.UnixNativeDispatcher")
            .getDeclaredMethod("close", int.class));
    private static final Method AS_IO_EXCEPTION = internal(() -> Class.forName("sun.nio.fs.UnixException")
            .getDeclaredMethod("translateToIOException", String.class, String.class));

    /** An entry held by an O_PATH descriptor; {@link #path} reaches that very inode. */
    static final class Pinned implements AutoCloseable {
        private final int descriptor;
        final Path path;

        private Pinned(int descriptor) {
            this.descriptor = descriptor;
            path = byDescriptor(descriptor);
        }

        /** The attributes of the pinned inode: of a link itself, which was not followed. */
        PosixFileAttributes attributes() throws IOException {
            return Files.readAttributes(path, PosixFileAttributes.class);
        }

        /** Holds the directory `name` in this pinned directory; a link there is refused, not followed. */
        Pinned directory(byte[] name) throws IOException {
            return pin(descriptor, name, O_DIRECTORY);
        }

        /** Opens the pinned directory. */
        OpenDirectory open() throws IOException {
            return new OpenDirectory(Files.newDirectoryStream(path));
        }

        @Override
        public void close() throws IOException {
            call(CLOSE, null, descriptor);
        }
    }

    private interface Lookup<T extends AccessibleObject> {
        T find() throws ReflectiveOperationException;
    }

    private final SecureDirectoryStream<Path> stream;
    private final int descriptor;

    private OpenDirectory(DirectoryStream<Path> opened) throws IOException {
        if (!(opened instanceof SecureDirectoryStream)) {
            opened.close();
            throw new IOException("no directory streams here that stay where they were opened");
        }
        stream = (SecureDirectoryStream<Path>) opened;
        try {
            descriptor = DESCRIPTOR.getInt(stream);
        } catch (IllegalAccessException e) {
            stream.close();
            throw new IOException("the descriptor of a directory stream cannot be read", e);
        }
    }

    /** Opens `directory`, following links on the way. */
    static OpenDirectory open(Path directory) throws IOException {
        if (DESCRIPTOR == null || OPENAT == null || CLOSE == null || AS_IO_EXCEPTION == null) {
            throw new IOException("the JVM does not open " + OPENS + " to the host: run it with --add-opens "
                    + OPENS + "=ALL-UNNAMED");
        }
        return new OpenDirectory(Files.newDirectoryStream(directory));
    }

    /** Opens the directory `name` in this one; a link there is refused, not followed. */
    OpenDirectory child(byte[] name) throws IOException {
        try (Pinned dir = directory(name)) {
            return dir.open();
        }
    }

    /** Holds the directory `name` in this one; a link there is refused, not followed. */
    Pinned directory(byte[] name) throws IOException {
        return pin(descriptor, name, O_DIRECTORY);
    }

    /** Holds the entry `name` of this directory, a link itself rather than its target. */
    Pinned pin(byte[] name) throws IOException {
        return pin(descriptor, name, 0);
    }

    SecureDirectoryStream<Path> stream() {
        return stream;
    }

    /** The entry `name` in this directory, as a path that the kernel resolves through the descriptor. */
    Path entry(Path name) {
        return byDescriptor(descriptor).resolve(name);
    }

    /** The directory itself, as a path that the kernel resolves through the descriptor. */
    Path itself() {
        return byDescriptor(descriptor);
    }

    /** The attributes of the entry `name`, of a link itself rather than its target. */
    PosixFileAttributes attributes(Path name) throws IOException {
        return stream.getFileAttributeView(name, PosixFileAttributeView.class, NO_FOLLOW).readAttributes();
    }

    /** The attributes of the directory itself. */
    PosixFileAttributes attributes() throws IOException {
        return stream.getFileAttributeView(PosixFileAttributeView.class).readAttributes();
    }

    @Override
    public void close() throws IOException {
        stream.close();
    }

    private static Pinned pin(int directory, byte[] name, int flags) throws IOException {
        return new Pinned((Integer) call(OPENAT, FileNames.text(name), directory, name,
                O_PATH | O_NOFOLLOW | O_CLOEXEC | flags, 0));
    }

    private static Path byDescriptor(int descriptor) {
        return Path.of("/proc/self/fd/" + descriptor);
    }

    /** Calls a static method of the provider; its UnixException becomes the IOException java.nio would throw. */
    private static Object call(Method method, String file, Object... args) throws IOException {
        try {
            return method.invoke(null, args);
        } catch (InvocationTargetException e) {
            try {
                throw (IOException) AS_IO_EXCEPTION.invoke(e.getCause(), file, null);
            } catch (ReflectiveOperationException | ClassCastException f) {
                throw new IOException(e.getCause());
            }
        } catch (IllegalAccessException e) {
            throw new IOException(e);
        }
    }

    private static <T extends AccessibleObject> T internal(Lookup<T> lookup) {
        try {
            T found = lookup.find();
            found.setAccessible(true);
            return found;
        } catch (ReflectiveOperationException | RuntimeException e) {  // not this provider, or not opened
            return null;
        }
    }
}
