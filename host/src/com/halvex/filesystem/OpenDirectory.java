package com.halvex.filesystem;

import java.io.IOException;
import java.lang.reflect.Field;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;

/**
 * A directory held open, so that what is done in it happens in that very directory whatever is
 * renamed, exchanged or linked in its place afterwards. java.nio's secure directory stream opens,
 * reads, removes and renames entries relative to its descriptor (openat, unlinkat, renameat) but
 * cannot make a directory or a link, nor read a link; those go through /proc/self/fd/N/name,
 * which the kernel resolves by the open descriptor N, not by the directory's path again.
 *
 * <p>The stream keeps its descriptor in a private field of the JDK's Unix provider, so the JVM
 * must open java.base/sun.nio.fs to the host (`--add-opens java.base/sun.nio.fs=ALL-UNNAMED`, or
 * `Add-Opens: java.base/sun.nio.fs` in the manifest of the jar that is run).
 */
final class OpenDirectory implements AutoCloseable {
    static final LinkOption[] NO_FOLLOW = {LinkOption.NOFOLLOW_LINKS};

    private static final String OPENS = "java.base/sun.nio.fs";
    private static final Field DESCRIPTOR = descriptorField();

    private final SecureDirectoryStream<Path> stream;
    private final Path byDescriptor;

    private OpenDirectory(DirectoryStream<Path> opened) throws IOException {
        if (!(opened instanceof SecureDirectoryStream)) {
            opened.close();
            throw new IOException("no directory streams here that stay where they were opened");
        }
        stream = (SecureDirectoryStream<Path>) opened;
        try {
            byDescriptor = Path.of("/proc/self/fd/" + DESCRIPTOR.getInt(stream));
        } catch (IllegalAccessException e) {
            stream.close();
            throw new IOException("the descriptor of a directory stream cannot be read", e);
        }
    }

    /** Opens `directory`, following links on the way. */
    static OpenDirectory open(Path directory) throws IOException {
        if (DESCRIPTOR == null) {
            throw new IOException("the JVM does not open " + OPENS + " to the host: run it with --add-opens "
                    + OPENS + "=ALL-UNNAMED");
        }
        return new OpenDirectory(Files.newDirectoryStream(directory));
    }

    /** Opens the directory `name` in this one; a link there is refused, not followed. */
    OpenDirectory child(Path name) throws IOException {
        return new OpenDirectory(stream.newDirectoryStream(name, NO_FOLLOW));
    }

    SecureDirectoryStream<Path> stream() {
        return stream;
    }

    /** The entry `name` in this directory, as a path that the kernel resolves through the descriptor. */
    Path entry(Path name) {
        return byDescriptor.resolve(name);
    }

    /** The directory itself, as a path that the kernel resolves through the descriptor. */
    Path itself() {
        return byDescriptor;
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

    private static Field descriptorField() {
        try {
            Field field = Class.forName("sun.nio.fs.UnixSecureDirectoryStream").getDeclaredField("dfd");
            field.setAccessible(true);
            return field;
        } catch (ReflectiveOperationException | RuntimeException e) {  // not this provider, or not opened
            return null;
        }
    }
}
