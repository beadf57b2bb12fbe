package com.halvex.fuse;

import java.lang.annotation.Native;

/**
 * Mounts the host's storage as a FUSE filesystem served by {@code FileSystemCallback}: the
 * bridge's own entry points. {@link FuseMount} builds on them, with checks, waiting and
 * failures that say what went wrong.
 */
public final class HalvexFUSE {
    /** {@link #mountState}: no mount thread was started at this mount point, or it is long gone. */
    @Native public static final int MOUNT_UNKNOWN = -1;
    /** {@link #mountState}: the mount thread runs; libfuse does not serve yet. */
    @Native public static final int MOUNT_STARTING = 0;
    /** {@link #mountState}: libfuse serves the mount: the kernel has it. */
    @Native public static final int MOUNT_SERVING = 1;
    /** {@link #mountState}: the mount was served and has ended (unmounted, its last file closed). */
    @Native public static final int MOUNT_UNMOUNTED = 2;
    /**
     * {@link #mountState}: the mount thread ended with a failure before serving: libfuse refused
     * the mount (and said why on standard error). The state is this value plus the result of
     * libfuse's main.
     */
    @Native public static final int MOUNT_REFUSED = 3;

    static {
        NativeLibrary.load("fusebridge");
    }

    private HalvexFUSE() {}

    /**
     * Starts the mount thread.
     *
     * @param mountPoint the directory to mount on
     * @return 0, or a negative JNI error code or -errno when no thread was started
     */
    public static native int mount(String mountPoint);

    /**
     * Detaches the newest mount lazily.
     *
     * @return 0, -1 when nothing is mounted, -errno when fusermount could not run
     */
    public static native int unmount();

    /**
     * The state of the newest mount thread that {@link #mount} started with exactly this string
     * as its mount point: one of the {@code MOUNT_} values, {@link #MOUNT_REFUSED} plus libfuse's
     * result for a refused mount. The bridge keeps the states of every running mount thread and
     * of the latest ended ones.
     *
     * @param mountPoint the mount point as {@link #mount} was given it
     * @return the state
     */
    public static native int mountState(String mountPoint);
}
