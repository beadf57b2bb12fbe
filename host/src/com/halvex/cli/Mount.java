package com.halvex.cli;

import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.HostStore;
import com.halvex.fuse.HalvexFUSE;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Optional;
import java.util.function.BooleanSupplier;
import java.util.function.IntSupplier;
import java.util.stream.Stream;

/**
 * One mount of a store: checked before it is made, waited for, and taken down once, by
 * {@link #close} or, when the JVM exits first (Ctrl-C, SIGTERM, System.exit), by a shutdown hook.
 */
final class Mount implements AutoCloseable {
    private static final long MOUNT_WAIT_MS = 10_000;
    private static final Path FUSE_DEVICE = Path.of("/dev/fuse");

    private final Path mountPoint;
    private boolean closed;

    private Mount(Path mountPoint) {
        this.mountPoint = mountPoint;
    }

    /**
     * How the bridge attaches libfuse's worker threads to the VM, chosen through the two system
     * properties that it reads at mount. WORKER keeps each worker attached from its first request
     * until it ends and takes writes of up to 128 KiB in one request; REQUEST is the library's
     * default: attached for each request alone, writes in 4 KiB requests.
     */
    enum Attach {
        WORKER("worker", "true"),
        REQUEST("request", "false");

        final String attach;
        final String bigWrites;

        Attach(String attach, String bigWrites) {
            this.attach = attach;
            this.bigWrites = bigWrites;
        }
    }

    /** Installs `store` and mounts it at `mountPoint`; a one-line error for each known obstacle. */
    static Mount start(Path mountPoint, HostStore store, boolean clearDeadMount, Attach attach)
            throws CliError {
        Path where = check(mountPoint, clearDeadMount);
        FileSystemCallback.setStore(store);
        System.setProperty("halvex.fuse.attach", attach.attach);
        System.setProperty("halvex.fuse.bigWrites", attach.bigWrites);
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
        return MountTable.isMounted(mountPoint);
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

    /**
     * Blocks until `stop` holds or the mount is unmounted from outside, and on a stop detaches the
     * mount; true when this call detached it.
     */
    boolean awaitStop(BooleanSupplier stop) {
        poll(() -> stop.getAsBoolean() || !mounted(), Long.MAX_VALUE, 100);
        if (stop.getAsBoolean()) {
            return unmount();
        }
        synchronized (this) {
            closed = true;  // unmounted from outside: nothing is left to take down
        }
        return false;
    }

    /**
     * Blocks until `openFiles` is 0 or the bridge no longer serves. Once a mount is detached,
     * nothing new can be opened through it, but the kernel keeps its connection for the files
     * still open and the bridge serves them; the FUSE loop ends when the last of them is closed.
     */
    static void awaitClosed(IntSupplier openFiles) {
        poll(() -> openFiles.getAsInt() == 0 || !bridgeServes(), Long.MAX_VALUE, 50);
    }

    /** Whether the bridge's FUSE loop still runs: it holds a descriptor of /dev/fuse until it ends. */
    static boolean bridgeServes() {
        try (Stream<Path> descriptors = Files.list(Path.of("/proc/self/fd"))) {
            return descriptors.anyMatch(Mount::isFuseDevice);
        } catch (IOException e) {
            return false;  // no /proc: nothing to wait for
        }
    }

    private static boolean isFuseDevice(Path descriptor) {
        try {
            return Files.readSymbolicLink(descriptor).equals(FUSE_DEVICE);
        } catch (IOException e) {
            return false;  // closed meanwhile, or not a file
        }
    }

    /**
     * The real mount point, once everything a mount needs is in place; a dead mount on it is
     * unmounted first when `clearDeadMount` is set.
     */
    private static Path check(Path mountPoint, boolean clearDeadMount) throws CliError {
        Path absolute = mountPoint.toAbsolutePath().normalize();
        if (clearDeadMount && MountTable.deadMountHolding("mount point", absolute)
                .filter(dead -> dead.mountPoint().equals(absolute)).isPresent()) {
            clearDeadMount(absolute);
        }
        Places.refuseDeadMount("mount point", absolute, Optional.of("tessaline mount --force " + absolute));
        refuseBusy(absolute);  // a live mount first: another user's may not even be readable
        Path directory = Places.directory("mount point", absolute);
        Path where;
        try {
            where = TimeLimit.within("mount point", directory, directory::toRealPath);
            refuseBusy(where);
            if (TimeLimit.within("mount point", where, () -> hasEntries(where))) {
                throw new CliError("mount point " + where + " is not empty");
            }
        } catch (IOException e) {
            throw new CliError("mount point " + directory + " cannot be read: " + Places.reason(e));
        }
        checkFuseDevice();
        if (fusermount() == null) {
            throw new CliError("fusermount is not on PATH, nor fusermount3: install the fuse or the fuse3 package");
        }
        return where;
    }

    private static boolean hasEntries(Path directory) throws IOException {
        try (Stream<Path> entries = Files.list(directory)) {
            return entries.findAny().isPresent();
        }
    }

    private static void refuseBusy(Path where) throws CliError {
        if (MountTable.isMounted(where)) {
            throw new CliError("mount point " + where + " is busy: something is already mounted there");
        }
    }

    /** Lazily unmounts the dead mount on `where`, as its own server would have done. */
    private static void clearDeadMount(Path where) throws CliError {
        try {
            Process p = new ProcessBuilder(String.valueOf(fusermount()), "-uz", where.toString()).redirectErrorStream(true).start();
            String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
            if (p.waitFor() != 0) {
                throw new CliError("cannot clear the dead mount " + where + ": " + output);
            }
        } catch (IOException e) {
            throw new CliError("cannot run fusermount to clear the dead mount " + where + ": " + e.getMessage());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new CliError("interrupted");
        }
        System.err.println("tessaline: cleared the dead mount " + where);
    }

    /**
     * libfuse's first step, tried here so that a refusal is reported at once: the mount thread
     * reports nothing to its host, which would otherwise learn of it only when the mount never
     * appears. Opening the device connects to nothing; the descriptor is closed straight away.
     */
    private static void checkFuseDevice() throws CliError {
        try {
            FileChannel.open(FUSE_DEVICE, StandardOpenOption.READ, StandardOpenOption.WRITE).close();
        } catch (NoSuchFileException e) {
            throw new CliError("/dev/fuse is missing: load the fuse kernel module (modprobe fuse)");
        } catch (AccessDeniedException e) {
            throw new CliError("no access to /dev/fuse for user " + System.getProperty("user.name")
                    + ": mounting needs to open it for reading and writing (see its owner and mode)");
        } catch (IOException e) {
            throw new CliError("cannot open /dev/fuse: " + Places.reason(e));
        }
    }

    /** The unmount tool on PATH: libfuse 2's fusermount, else libfuse 3's fusermount3; null when neither is. */
    static String fusermount() {
        for (String program : new String[] {"fusermount", "fusermount3"}) {
            if (onPath(program)) {
                return program;
            }
        }
        return null;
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
