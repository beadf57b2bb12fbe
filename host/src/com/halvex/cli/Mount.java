package com.halvex.cli;

import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.HostStore;
import com.halvex.fuse.HalvexFUSE;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.function.BooleanSupplier;

/**
 * One mount of a store: checked before it is made, waited for, and taken down once, by
 * {@link #close} or, when the JVM exits first (Ctrl-C, SIGTERM, System.exit), by a shutdown hook.
 */
final class Mount implements AutoCloseable {
    private static final long MOUNT_WAIT_MS = 10_000;

    private final Path mountPoint;
    private boolean closed;

    private Mount(Path mountPoint) {
        this.mountPoint = mountPoint;
    }

    /** Installs `store` and mounts it at `mountPoint`; a one-line error for each known obstacle. */
    static Mount start(Path mountPoint, HostStore store) throws CliError {
        Path where = check(mountPoint);
        FileSystemCallback.setStore(store);
        int rc = HalvexFUSE.mount(where.toString());
        if (rc != 0) {
            throw new CliError("cannot start the mount thread for " + where + " (code " + rc + ")");
        }
        Mount mount = new Mount(where);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            if (mount.unmount()) {
                System.err.println("tessaline: unmounted " + where);
            }
        }));
        if (!waitFor(mount::mounted, MOUNT_WAIT_MS)) {
            mount.unmount();
            throw new CliError("mounting " + where + " failed (see the message above)");
        }
        return mount;
    }

    Path mountPoint() {
        return mountPoint;
    }

    boolean mounted() {
        return isMounted(mountPoint);
    }

    @Override
    public void close() {
        unmount();
    }

    /**
     * Detaches the mount lazily (a busy mount goes as soon as nothing uses it) and waits until
     * the mount table no longer shows it; true when this call took it down. A mount still on its
     * way up is given a moment to appear first, so that it cannot be left behind.
     */
    synchronized boolean unmount() {
        if (closed) {
            return false;
        }
        closed = true;
        if (!waitFor(this::mounted, 2000)) {
            return false;
        }
        HalvexFUSE.unmount();
        waitFor(() -> !mounted(), MOUNT_WAIT_MS);
        return true;
    }

    synchronized boolean closed() {
        return closed;
    }

    /** Blocks while the mount is up: until it is closed or unmounted from outside. */
    void awaitGone() {
        poll(() -> !mounted(), Long.MAX_VALUE, 500);
    }

    /** The absolute mount point, once everything a mount needs is in place. */
    private static Path check(Path mountPoint) throws CliError {
        Path where = mountPoint.toAbsolutePath().normalize();
        if (isMounted(where)) {
            throw new CliError("mount point " + where + " is busy: something is already mounted there");
        }
        if (!Files.exists(where)) {
            throw new CliError("mount point " + where + " does not exist");
        }
        if (!Files.isDirectory(where)) {
            throw new CliError("mount point " + where + " is not a directory");
        }
        try {
            where = where.toRealPath();
            if (isMounted(where)) {
                throw new CliError("mount point " + where + " is busy: something is already mounted there");
            }
            try (var entries = Files.list(where)) {
                if (entries.findAny().isPresent()) {
                    throw new CliError("mount point " + where + " is not empty");
                }
            }
        } catch (IOException e) {
            throw new CliError("mount point " + where + " cannot be read: " + e.getMessage());
        }
        if (!Files.exists(Path.of("/dev/fuse"))) {
            throw new CliError("/dev/fuse is missing: load the fuse kernel module (modprobe fuse)");
        }
        if (!onPath("fusermount")) {
            throw new CliError("fusermount is not on PATH: install the fuse package");
        }
        return where;
    }

    static boolean onPath(String program) {
        String path = System.getenv().getOrDefault("PATH", "");
        for (String dir : path.split(":")) {
            if (!dir.isEmpty() && Files.isExecutable(Path.of(dir, program))) {
                return true;
            }
        }
        return false;
    }

    /** Whether the mount table lists `where` as a mount point. */
    static boolean isMounted(Path where) {
        try {
            List<String> lines = Files.readAllLines(Path.of("/proc/self/mounts"), StandardCharsets.ISO_8859_1);
            String wanted = where.toString();
            for (String line : lines) {
                String[] fields = line.split(" ");
                if (fields.length > 1 && unescape(fields[1]).equals(wanted)) {
                    return true;
                }
            }
        } catch (IOException e) {
            return false;
        }
        return false;
    }

    /** A mount-table field: raw bytes (read as Latin-1) with octal escapes such as \040 for a space. */
    private static String unescape(String field) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (int i = 0; i < field.length(); ++i) {
            char c = field.charAt(i);
            if (c == '\\' && i + 3 < field.length() && field.substring(i + 1, i + 4).matches("[0-7]{3}")) {
                bytes.write(Integer.parseInt(field.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                bytes.write(c);
            }
        }
        return bytes.toString(StandardCharsets.UTF_8);
    }

    /** Polls `condition` until it holds or `millis` have passed. */
    static boolean waitFor(BooleanSupplier condition, long millis) {
        return poll(condition, millis, 10);
    }

    private static boolean poll(BooleanSupplier condition, long millis, long stepMillis) {
        long start = System.nanoTime();
        while (!condition.getAsBoolean()) {
            if ((System.nanoTime() - start) / 1_000_000 > millis) {
                return false;
            }
            try {
                Thread.sleep(stepMillis);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return false;
            }
        }
        return true;
    }
}
