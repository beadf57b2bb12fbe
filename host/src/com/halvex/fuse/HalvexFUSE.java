package com.halvex.fuse;

/** Mounts the host's storage as a FUSE filesystem served by {@code FileSystemCallback}. */
public final class HalvexFUSE {
    static {
        NativeLibrary.load("fusebridge");
    }

    private HalvexFUSE() {}

    /** Starts the mount thread; 0, or a negative JNI error code or -errno when no thread was started. */
    public static native int mount(String mountPoint);

    /** Detaches the newest mount lazily: 0, -1 when nothing is mounted, -errno when fusermount could not run. */
    public static native int unmount();
}
