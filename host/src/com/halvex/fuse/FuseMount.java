package com.halvex.fuse;

import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.HostStore;
import com.halvex.fuse.MountException.Reason;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Optional;
import java.util.function.BooleanSupplier;
import java.util.function.IntSupplier;

/**
 * One mount of a store, made with {@link #builder}: {@link Builder#mount} returns once the kernel
 * lists the mount, or throws a {@link MountException} that names why there is none; {@link
 * #close} unmounts exactly this mount and returns once the kernel no longer lists it.
 *
 * <pre>{@code
 * try (FuseMount mount = FuseMount.builder(new MemoryStore()).at(Path.of("/mnt/view")).mount()) {
 *     mount.awaitUnmounted(Duration.ofHours(1));  // or serve until the host stops
 * }
 * }</pre>
 *
 * <p>Every request of every mount in a VM goes to the static methods of {@link
 * FileSystemCallback}, which serve the one store installed there. Mounts of one VM therefore
 * share their store: a second mount of the same store is fine, a mount of another store is
 * refused while a mount of the first is served (IllegalStateException).
 *
 * <p>The bridge's settings are system properties it reads when a mount is made. The builder sets
 * those it was given for its own mount alone, and puts the properties back afterwards; what it
 * was not given follows the properties as the host set them (the bridge's defaults when unset).
 * Mounts are made one at a time, from their checks until the kernel lists them, so builders on
 * several threads can neither mix their settings nor both take one mount point.
 */
public final class FuseMount implements AutoCloseable {
    private static final String ATTACH_PROPERTY = "halvex.fuse.attach";
    private static final String BIG_WRITES_PROPERTY = "halvex.fuse.bigWrites";
    private static final String FS_NAME_PROPERTY = "halvex.fuse.fsname";
    private static final String READ_ONLY_PROPERTY = "halvex.fuse.readOnly";
    private static final Duration COME_UP = Duration.ofSeconds(10);
    private static final Duration GO_DOWN = Duration.ofSeconds(10);
    private static final long STEP_MILLIS = 10;
    private static final long WATCH_STEP_MILLIS = 50;

    /** The mounts made and not yet ended, guarded by itself: mounts are made under its lock. */
    private static final List<FuseMount> LIVE = new ArrayList<>();

    /**
     * How the bridge attaches libfuse's worker threads to the VM (the system property
     * {@code halvex.fuse.attach}).
     */
    public enum Attach {
        /** Each worker stays attached from its first request until libfuse ends it. */
        WORKER("worker"),
        /** Each request attaches and detaches its thread: the bridge's default. */
        REQUEST("request");

        private final String property;

        Attach(String property) {
            this.property = property;
        }
    }

    private final Path mountPoint;
    private final HostStore store;
    private final boolean clearedDeadMount;
    private boolean closed;

    private FuseMount(Path mountPoint, HostStore store, boolean clearedDeadMount) {
        this.mountPoint = mountPoint;
        this.store = store;
        this.clearedDeadMount = clearedDeadMount;
    }

    /**
     * A builder of a mount that serves {@code store}.
     *
     * @param store the store every request of the mount goes to
     * @return a builder, to be given the mount point with {@link Builder#at}
     */
    public static Builder builder(HostStore store) {
        return new Builder(Objects.requireNonNull(store, "store"));
    }

    /** What a mount is made with: the mount point, at least, and the bridge's settings. */
    public static final class Builder {
        private final HostStore store;
        private Path dir;
        private final Map<String, String> settings = new LinkedHashMap<>();
        private boolean clearDeadMount;
        private Duration responseLimit = Duration.ofSeconds(5);

        private Builder(HostStore store) {
            this.store = store;
        }

        /**
         * The mount point: an empty directory that nothing is mounted on.
         *
         * @param mountPoint the directory, relative to the working directory or absolute
         * @return this builder
         */
        public Builder at(Path mountPoint) {
            dir = Objects.requireNonNull(mountPoint, "mountPoint");
            return this;
        }

        /**
         * How worker threads attach to the VM.
         *
         * @param attach the mode
         * @return this builder
         */
        public Builder attach(Attach attach) {
            settings.put(ATTACH_PROPERTY, attach.property);
            return this;
        }

        /**
         * Whether the kernel may send writes of up to 128 KiB in one request (else 4 KiB).
         *
         * @param bigWrites true for writes of up to 128 KiB
         * @return this builder
         */
        public Builder bigWrites(boolean bigWrites) {
            settings.put(BIG_WRITES_PROPERTY, String.valueOf(bigWrites));
            return this;
        }

        /**
         * Whether the mount is read-only: the kernel then refuses every change ("Read-only file
         * system", EROFS) before the store is asked.
         *
         * @param readOnly true for a read-only mount
         * @return this builder
         */
        public Builder readOnly(boolean readOnly) {
            settings.put(READ_ONLY_PROPERTY, String.valueOf(readOnly));
            return this;
        }

        /**
         * The name the mount table shows as the mount's source ("Tessaline" by default): not
         * empty, and without commas, backslashes or control characters, which the bridge refuses
         * ({@link Reason#INVALID_SETTING}).
         *
         * @param fsName the name
         * @return this builder
         */
        public Builder fsName(String fsName) {
            settings.put(FS_NAME_PROPERTY, Objects.requireNonNull(fsName, "fsName"));
            return this;
        }

        /**
         * Whether a dead mount on the mount point itself (its server gone) is detached first;
         * otherwise it is refused ({@link Reason#DEAD_MOUNT}). A live mount is always refused.
         *
         * @param clear true to clear a dead mount
         * @return this builder
         */
        public Builder clearDeadMount(boolean clear) {
            clearDeadMount = clear;
            return this;
        }

        /**
         * How long each check of the mount point may wait for an answer (5 seconds by default):
         * a path in a FUSE mount whose server is stopped gives none ({@link Reason#NOT_RESPONDING}).
         *
         * @param limit the longest wait for each check
         * @return this builder
         */
        public Builder responseLimit(Duration limit) {
            responseLimit = Objects.requireNonNull(limit, "limit");
            return this;
        }

        /**
         * Checks the mount point, installs the store, mounts it and waits until the kernel lists
         * the mount.
         *
         * @return the mount, listed by the kernel
         * @throws MountException naming the reason when there is no mount
         * @throws IllegalStateException when another store is mounted in this VM
         * @throws UnsatisfiedLinkError when the bridge cannot be loaded (no library for this JVM's
         *     architecture, or no libfuse installed for it); the mount point's checks come first,
         *     so a refused mount point is reported as such even then
         */
        public FuseMount mount() throws MountException {
            Objects.requireNonNull(dir, "at(mountPoint) names the mount point");
            synchronized (LIVE) {  // one at a time, from the checks until the mount is listed
                MountPoint.Checked checked = new MountPoint(responseLimit).check(dir, clearDeadMount);
                Path where = checked.where();
                FuseMount mount = new FuseMount(where, store, checked.clearedDeadMount());
                LIVE.removeIf(m -> !m.serving());
                for (FuseMount other : LIVE) {
                    if (other.store != store) {
                        throw new IllegalStateException("cannot mount another store at " + where + " while "
                                + other.mountPoint + " serves one: the bridge's callbacks are static, one store"
                                + " per VM (FileSystemCallback)");
                    }
                }
                FileSystemCallback.setStore(store);
                int rc = withSettings(() -> HalvexFUSE.mount(where.toString()));
                if (rc != 0) {
                    throw refusedByBridge(where, rc);
                }
                LIVE.add(mount);
                mount.awaitUp();
                return mount;
            }
        }

        /** Runs {@code mount} with the settings set, and puts the properties back afterwards. */
        private int withSettings(IntSupplier mount) {
            Map<String, String> before = new LinkedHashMap<>();
            settings.forEach((property, value) -> before.put(property, System.setProperty(property, value)));
            try {
                return mount.getAsInt();
            } finally {
                before.forEach((property, value) -> {
                    if (value == null) {
                        System.clearProperty(property);
                    } else {
                        System.setProperty(property, value);
                    }
                });
            }
        }

        private MountException refusedByBridge(Path where, int rc) {
            if (rc == -22) {  // EINVAL: a setting the bridge does not take
                StringBuilder values = new StringBuilder();
                for (String property : List.of(ATTACH_PROPERTY, BIG_WRITES_PROPERTY, READ_ONLY_PROPERTY, FS_NAME_PROPERTY)) {
                    String value = settings.getOrDefault(property, System.getProperty(property));
                    if (value != null) {
                        values.append(values.length() == 0 ? "" : ", ").append(property).append("=\"")
                                .append(value).append('"');
                    }
                }
                return new MountException(Reason.INVALID_SETTING, where, "the bridge refused the settings for "
                        + where + " (" + values + "): the file system name must not be empty nor hold a comma,"
                        + " a backslash or a control character; attach is worker or request, bigWrites and"
                        + " readOnly true or false");
            }
            return new MountException(Reason.THREAD_NOT_STARTED, where,
                    "cannot start the mount thread for " + where + " (code " + rc + ")");
        }
    }

    /**
     * Waits until the kernel lists the mount; libfuse's refusal ends the wait as soon as the
     * mount thread has ended.
     */
    private void awaitUp() throws MountException {
        boolean[] refused = new boolean[1];
        boolean up = until(() -> {
            int state = HalvexFUSE.mountState(mountPoint.toString());
            refused[0] = state >= HalvexFUSE.MOUNT_REFUSED;
            return refused[0] || state == HalvexFUSE.MOUNT_UNMOUNTED || MountTable.isMounted(mountPoint);
        }, COME_UP, STEP_MILLIS);
        if (refused[0]) {
            int result = HalvexFUSE.mountState(mountPoint.toString()) - HalvexFUSE.MOUNT_REFUSED;
            throw new MountException(Reason.REFUSED, mountPoint, "libfuse refused to mount " + mountPoint
                    + " (result " + result + "; its message is on standard error)");
        }
        if (!up) {
            if (MountTable.isMounted(mountPoint)) {
                Fusermount.detach(mountPoint);
            }
            throw new MountException(Reason.TIMED_OUT, mountPoint,
                    "the mount at " + mountPoint + " did not come up within " + COME_UP.toSeconds() + " s");
        }
    }

    /**
     * Unmounts this mount point (lazily, with fusermount -uz: files still open through it are
     * served until they are closed) and waits until the kernel no longer lists it. Closing a
     * mount that is gone already, or closing twice, does nothing.
     *
     * @throws MountException when fusermount fails or the mount stays listed; a later close tries again
     */
    @Override
    public synchronized void close() throws MountException {
        if (closed) {
            return;
        }
        if (mounted()) {
            Fusermount.detach(mountPoint);
        }
        if (!awaitUnmounted(GO_DOWN)) {
            throw new MountException(Reason.UNMOUNT_FAILED, mountPoint,
                    mountPoint + " is still mounted " + GO_DOWN.toSeconds() + " s after fusermount -uz");
        }
        closed = true;
    }

    /**
     * Unmounts the FUSE mount on {@code mountPoint}, whichever process serves it (as {@code
     * fusermount -uz} does), and waits until the kernel no longer lists it.
     *
     * @param mountPoint the mount point, as the mount table lists it (relative paths are made absolute)
     * @throws MountException {@link Reason#NOT_MOUNTED} when no FUSE mount is there, else why it stayed
     */
    public static void unmount(Path mountPoint) throws MountException {
        Path where = mountPoint.toAbsolutePath().normalize();
        Optional<MountTable.Entry> entry = MountTable.at(where);
        if (entry.isEmpty()) {
            throw new MountException(Reason.NOT_MOUNTED, where, where + " is not a mount point");
        }
        if (!entry.get().fuse()) {
            throw new MountException(Reason.NOT_MOUNTED, where,
                    where + " is not a FUSE mount (it is " + entry.get().type() + ")");
        }
        Fusermount.detach(where);
        if (!until(() -> !MountTable.isMounted(where), GO_DOWN, STEP_MILLIS)) {
            throw new MountException(Reason.UNMOUNT_FAILED, where,
                    where + " is still mounted " + GO_DOWN.toSeconds() + " s after fusermount -uz");
        }
    }

    /**
     * The mount point, as the kernel lists it.
     *
     * @return the absolute path, links resolved
     */
    public Path mountPoint() {
        return mountPoint;
    }

    /**
     * Whether a dead mount was cleared from the mount point before this mount was made.
     *
     * @return true when {@link Builder#clearDeadMount} found one and cleared it
     */
    public boolean clearedDeadMount() {
        return clearedDeadMount;
    }

    /**
     * Whether the kernel lists the mount point.
     *
     * @return true while the mount is in the mount table
     */
    public boolean mounted() {
        return MountTable.isMounted(mountPoint);
    }

    /**
     * Whether the bridge still serves this mount. After an unmount it serves the files still
     * open through the mount until the last is closed.
     *
     * @return true while the bridge serves the mount
     */
    public boolean serving() {
        int state = HalvexFUSE.mountState(mountPoint.toString());
        return state == HalvexFUSE.MOUNT_SERVING || state == HalvexFUSE.MOUNT_STARTING
                || state == HalvexFUSE.MOUNT_UNKNOWN && mounted();
    }

    /**
     * Waits until the kernel no longer lists the mount: closed, or unmounted from outside
     * ({@code fusermount -uz}).
     *
     * @param timeout the longest wait
     * @return whether it is unmounted; false when {@code timeout} passed first
     */
    public boolean awaitUnmounted(Duration timeout) {
        return until(() -> !mounted() || !serving(), timeout, WATCH_STEP_MILLIS);
    }

    /**
     * Waits until the bridge no longer serves the mount: unmounted, and the last file open
     * through it closed.
     *
     * @param timeout the longest wait
     * @return whether it has ended; false when {@code timeout} passed first
     */
    public boolean awaitEnded(Duration timeout) {
        return until(() -> !serving(), timeout, WATCH_STEP_MILLIS);
    }

    /**
     * Runs {@code action} once, on a daemon thread of its own, when the mount is unmounted.
     *
     * @param action what to run
     */
    public void onUnmounted(Runnable action) {
        Thread watch = new Thread(() -> {
            while (!awaitUnmounted(Duration.ofDays(1))) {
                // still mounted: wait on
            }
            action.run();
        }, "halvex unmount watch " + mountPoint);
        watch.setDaemon(true);
        watch.start();
    }

    /** Polls {@code condition} every {@code stepMillis} until it holds or {@code timeout} passed. */
    private static boolean until(BooleanSupplier condition, Duration timeout, long stepMillis) {
        long start = System.nanoTime();
        long limit = timeout.compareTo(Duration.ofDays(365)) > 0 ? Long.MAX_VALUE : timeout.toNanos();
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() - start > limit) {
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
