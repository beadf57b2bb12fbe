package com.halvex.cli;

import com.halvex.filesystem.HostStore;
import com.halvex.fuse.FuseMount;
import com.halvex.fuse.MountException;
import java.nio.file.Path;
import java.time.Duration;
import java.util.function.BooleanSupplier;
import java.util.function.IntSupplier;

/**
 * One mount of a store for the command line: made through {@link FuseMount}, each refusal one
 * line, and taken down once, by {@link #close} or, when the JVM exits first (Ctrl-C, SIGTERM,
 * System.exit), by a shutdown hook.
 */
final class Mount implements AutoCloseable {
    private static final Duration STOP_POLL = Duration.ofMillis(100);

    private final FuseMount fuse;
    private boolean closed;

    private Mount(FuseMount fuse) {
        this.fuse = fuse;
    }

    /** Mounts `store` at `mountPoint` with the library's settings for `attach`. */
    static Mount start(Path mountPoint, HostStore store, boolean clearDeadMount, FuseMount.Attach attach)
            throws CliError {
        return start(mountPoint, FuseMount.builder(store).clearDeadMount(clearDeadMount).attach(attach)
                .bigWrites(attach == FuseMount.Attach.WORKER));
    }

    /** Mounts what `builder` describes at `mountPoint`; a one-line error for each known obstacle. */
    static Mount start(Path mountPoint, FuseMount.Builder builder) throws CliError {
        FuseMount fuse;
        try {
            fuse = builder.at(mountPoint).responseLimit(Duration.ofSeconds(TimeLimit.SECONDS)).mount();
        } catch (MountException e) {
            Path absolute = mountPoint.toAbsolutePath().normalize();
            boolean deadHere = e.reason() == MountException.Reason.DEAD_MOUNT && e.path().equals(absolute);
            throw new CliError(e.getMessage() + (deadHere ? ", or tessaline mount --force " + absolute : ""));
        }
        if (fuse.clearedDeadMount()) {
            System.err.println("tessaline: cleared the dead mount " + fuse.mountPoint());
        }
        Mount mount = new Mount(fuse);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            if (mount.unmount()) {
                System.err.println("tessaline: unmounted " + fuse.mountPoint());
            }
        }));
        return mount;
    }

    Path mountPoint() {
        return fuse.mountPoint();
    }

    @Override
    public void close() {
        unmount();
    }

    /**
     * Detaches the mount lazily (a busy mount goes as soon as nothing uses it) and waits until
     * the mount table no longer shows it; true when this call took it down.
     */
    synchronized boolean unmount() {
        if (closed) {
            return false;
        }
        closed = true;
        if (!fuse.mounted()) {
            return false;
        }
        try {
            fuse.close();
            return true;
        } catch (MountException e) {
            System.err.println("tessaline: " + e.getMessage());
            return false;
        }
    }

    /**
     * Blocks until `stop` holds or the mount is unmounted from outside, and on a stop detaches the
     * mount; true when this call detached it.
     */
    boolean awaitStop(BooleanSupplier stop) {
        while (!stop.getAsBoolean()) {
            if (fuse.awaitUnmounted(STOP_POLL)) {
                synchronized (this) {
                    closed = true;  // unmounted from outside: nothing is left to take down
                }
                return false;
            }
        }
        return unmount();
    }

    /** Whether the bridge still serves the mount: after a detach, until its last open file is closed. */
    boolean serving() {
        return fuse.serving();
    }

    /**
     * Blocks until `openFiles` is 0 or the bridge no longer serves. Once a mount is detached,
     * nothing new can be opened through it, but the kernel keeps its connection for the files
     * still open and the bridge serves them; the mount ends when the last of them is closed.
     */
    void awaitClosed(IntSupplier openFiles) {
        poll(() -> openFiles.getAsInt() == 0 || !fuse.serving(), Long.MAX_VALUE, 50);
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
