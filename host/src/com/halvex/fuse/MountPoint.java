package com.halvex.fuse;

import com.halvex.fuse.MountException.Reason;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.time.Duration;
import java.util.Optional;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.stream.Stream;

/**
 * What a mount needs in place, each checked by asking the system, so that a refusal is reported
 * before the mount is tried and as what it is. Every look at a path that may lie in a FUSE mount
 * runs within the response limit: a mount whose server is stopped never answers, and the thread
 * that asks waits with it; it runs on a daemon thread of its own, left waiting if need be.
 */
final class MountPoint {
    private static final Path FUSE_DEVICE = Path.of("/dev/fuse");

    private final Duration limit;

    /** A FUSE mount whose server is gone, and the system's words for what statfs on it met. */
    private record DeadMount(Path mountPoint, String reason) {}

    /** A mount point ready for a mount, and whether a dead mount had to be cleared from it. */
    record Checked(Path where, boolean clearedDeadMount) {}

    MountPoint(Duration limit) {
        this.limit = limit;
    }

    /** A file-system call. */
    private interface Check<T> {
        T run() throws IOException;
    }

    /**
     * The real path of {@code mountPoint} once everything a mount needs is in place; a dead mount
     * on it is detached first when {@code clearDeadMount} is set.
     */
    Checked check(Path mountPoint, boolean clearDeadMount) throws MountException {
        Path absolute = mountPoint.toAbsolutePath().normalize();
        Optional<DeadMount> dead = deadMountHolding(absolute);
        boolean cleared = dead.isPresent() && clearDeadMount && dead.get().mountPoint().equals(absolute);
        if (cleared) {
            Fusermount.detach(absolute);
            dead = deadMountHolding(absolute);
        }
        if (dead.isPresent()) {
            Path mount = dead.get().mountPoint();
            String what = mount.equals(absolute) ? " is a dead mount" : " lies in the dead mount " + mount;
            throw new MountException(Reason.DEAD_MOUNT, mount, "mount point " + absolute + what
                    + ", whose server is gone (" + dead.get().reason() + ")", "fusermount -uz " + mount + " clears it");
        }
        refuseBusy(absolute);  // a live mount first: another user's may not even be readable
        BasicFileAttributes attributes;
        try {
            attributes = within(absolute, () -> Files.readAttributes(absolute, BasicFileAttributes.class));
        } catch (MountException e) {
            throw e;  // not responding
        } catch (NoSuchFileException e) {
            throw new MountException(Reason.MISSING, absolute, "mount point " + absolute + " does not exist");
        } catch (IOException e) {
            throw unreadable(absolute, e);
        }
        if (!attributes.isDirectory()) {
            throw new MountException(Reason.NOT_A_DIRECTORY, absolute, "mount point " + absolute + " is not a directory");
        }
        Path where;
        try {
            where = within(absolute, absolute::toRealPath);
            refuseBusy(where);
            if (within(where, () -> hasEntries(where))) {
                throw new MountException(Reason.NOT_EMPTY, where, "mount point " + where + " is not empty");
            }
        } catch (MountException e) {
            throw e;  // not empty, busy or not responding
        } catch (IOException e) {
            throw unreadable(absolute, e);
        }
        checkFuseDevice();
        if (Fusermount.program() == null) {
            throw Fusermount.missing(where);
        }
        return new Checked(where, cleared);
    }

    private static boolean hasEntries(Path directory) throws IOException {
        try (Stream<Path> entries = Files.list(directory)) {
            return entries.findAny().isPresent();
        }
    }

    private static void refuseBusy(Path where) throws MountException {
        if (MountTable.isMounted(where)) {
            throw new MountException(Reason.BUSY, where,
                    "mount point " + where + " is busy: something is already mounted there");
        }
    }

    private static MountException unreadable(Path where, IOException e) {
        return new MountException(Reason.UNREADABLE, where, "mount point " + where + " cannot be reached: " + reason(e));
    }

    /**
     * The FUSE mount holding {@code where} (or mounted on it) whose server is gone. The kernel keeps such a mount and answers
     * every request with "Transport endpoint is not connected", while attributes it caches keep
     * looking fine; statfs always reaches the server, so it tells a dead mount from a live one.
     */
    private Optional<DeadMount> deadMountHolding(Path where) throws MountException {
        Optional<MountTable.Entry> holder = MountTable.holder(where);
        if (holder.isEmpty() || !holder.get().fuse()) {
            return Optional.empty();
        }
        Path mount = holder.get().mountPoint();
        try {
            within(where, () -> Files.getFileStore(mount).getTotalSpace());
            return Optional.empty();
        } catch (MountException e) {
            throw e;  // not responding: a stopped server, not a dead one
        } catch (AccessDeniedException e) {
            return Optional.empty();  // another user's mount: alive, only not ours to use
        } catch (IOException e) {
            return Optional.of(new DeadMount(mount, reason(e)));
        }
    }

    /** The result of {@code check} on {@code where}, or NOT_RESPONDING when none came within the limit. */
    private <T> T within(Path where, Check<T> check) throws IOException {
        FutureTask<T> task = new FutureTask<>(check::run);
        Thread thread = new Thread(task, "halvex mount check");
        thread.setDaemon(true);
        thread.start();
        try {
            return task.get(limit.toMillis(), TimeUnit.MILLISECONDS);
        } catch (TimeoutException e) {
            throw notResponding(where);
        } catch (ExecutionException e) {
            if (e.getCause() instanceof IOException cause) {
                throw cause;
            }
            if (e.getCause() instanceof RuntimeException cause) {
                throw cause;
            }
            throw new IllegalStateException(e.getCause());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new MountException(Reason.NOT_RESPONDING, where, "interrupted while checking mount point " + where);
        }
    }

    private MountException notResponding(Path where) {
        String silence = " is not responding (no answer in " + limit.toSeconds() + " s";
        Optional<MountTable.Entry> holder = MountTable.holder(where);
        if (holder.isEmpty() || !holder.get().fuse()) {
            return new MountException(Reason.NOT_RESPONDING, where, "mount point " + where + silence + ")");
        }
        Path mount = holder.get().mountPoint();
        String what = mount.equals(where) ? " is a FUSE mount that" : " lies in the FUSE mount " + mount + ", which";
        return new MountException(Reason.NOT_RESPONDING, mount, "mount point " + where + what + silence
                + "; is its server stopped?)", "fusermount -uz " + mount
                + " detaches it, then resume (kill -CONT) or end the process that serves it");
    }

    /**
     * libfuse's first step, tried here so that a refusal is reported as what it is. Opening the
     * device connects to nothing; the descriptor is closed straight away.
     */
    private static void checkFuseDevice() throws MountException {
        try {
            FileChannel.open(FUSE_DEVICE, StandardOpenOption.READ, StandardOpenOption.WRITE).close();
        } catch (NoSuchFileException e) {
            throw new MountException(Reason.NO_FUSE_DEVICE, FUSE_DEVICE,
                    "/dev/fuse is missing: load the fuse kernel module (modprobe fuse)");
        } catch (AccessDeniedException e) {
            throw new MountException(Reason.FUSE_DEVICE_DENIED, FUSE_DEVICE, "no access to /dev/fuse for user "
                    + System.getProperty("user.name")
                    + ": mounting needs to open it for reading and writing (see its owner and mode)");
        } catch (IOException e) {
            throw new MountException(Reason.NO_FUSE_DEVICE, FUSE_DEVICE, "cannot open /dev/fuse: " + reason(e));
        }
    }

    /** The system's words for a failure, without the path that the message already names. */
    static String reason(IOException e) {
        if (e instanceof AccessDeniedException) {
            return "permission denied";
        }
        if (e instanceof FileSystemException failure && failure.getReason() != null) {
            return failure.getReason();
        }
        return e.getMessage() != null ? e.getMessage() : e.toString();
    }
}
