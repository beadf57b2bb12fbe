package com.halvex.fuse;

import java.io.IOException;
import java.nio.file.Path;
import java.util.Optional;

/**
 * A mount or an unmount that did not happen, with its {@link Reason}; the message says it in one
 * line, naming the path and, where there is one, the remedy.
 */
public final class MountException extends IOException {
    private static final long serialVersionUID = 1L;

    /** Why a mount or an unmount did not happen. */
    public enum Reason {
        /** The mount point does not exist. */
        MISSING,
        /** The mount point is not a directory. */
        NOT_A_DIRECTORY,
        /** The mount point is a directory with entries. */
        NOT_EMPTY,
        /** Something is mounted on the mount point already. */
        BUSY,
        /**
         * The mount point is, or lies in, a FUSE mount whose server is gone; {@link #remedy}
         * names the command that clears it.
         */
        DEAD_MOUNT,
        /** The mount point lies in a FUSE mount that gave no answer in time (its server is stopped or hangs). */
        NOT_RESPONDING,
        /** The system refused to show the mount point (a permission, an I/O error). */
        UNREADABLE,
        /** The machine has no /dev/fuse: the fuse kernel module is not loaded. */
        NO_FUSE_DEVICE,
        /** This user may not open /dev/fuse for reading and writing. */
        FUSE_DEVICE_DENIED,
        /** Neither fusermount nor fusermount3 is on PATH: a mount could not be taken down again. */
        NO_FUSERMOUNT,
        /** The bridge refused a setting of the mount (the file system name) and mounted nothing. */
        INVALID_SETTING,
        /** The bridge could not start the mount thread. */
        THREAD_NOT_STARTED,
        /** libfuse refused the mount; its own message is on standard error. */
        REFUSED,
        /** The mount did not come up in time, and was taken down again. */
        TIMED_OUT,
        /** The path to unmount is not a FUSE mount point. */
        NOT_MOUNTED,
        /** fusermount could not unmount, or the mount stayed listed. */
        UNMOUNT_FAILED
    }

    /** Why. */
    private final Reason reason;
    /** What the failure is about. */
    private final transient Path path;
    /** What clears it, or null. */
    private final String remedy;

    MountException(Reason reason, Path path, String message, String remedy) {
        super(remedy == null ? message : message + ": " + remedy);
        this.reason = reason;
        this.path = path;
        this.remedy = remedy;
    }

    MountException(Reason reason, Path path, String message) {
        this(reason, path, message, null);
    }

    /**
     * Why the mount or unmount did not happen. (The inherited {@link #getCause()} is the
     * exception's Java cause, as for any exception.)
     *
     * @return the reason
     */
    public Reason reason() {
        return reason;
    }

    /**
     * The path the failure is about.
     *
     * @return the mount point, or the mount that is dead or silent
     */
    public Path path() {
        return path;
    }

    /**
     * The command that clears the obstacle, where there is one.
     *
     * @return for example "fusermount -uz /mnt/view clears it"
     */
    public Optional<String> remedy() {
        return Optional.ofNullable(remedy);
    }
}
