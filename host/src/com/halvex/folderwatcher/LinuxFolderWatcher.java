package com.halvex.folderwatcher;

import com.halvex.fuse.NativeLibrary;

/** Watches registered folder trees recursively and reports changes to {@link FolderWatcher}. */
public final class LinuxFolderWatcher {
    static {
        NativeLibrary.load("folderwatch");
    }

    private LinuxFolderWatcher() {}

    /** Starts the monitor thread (once); true when it runs. The argument is not used. */
    public static native boolean init(String unused);

    /** Stops the monitor thread; always true. */
    public static native boolean shutdown();

    public static native boolean addFolder(String path, long id);

    public static native boolean removeFolder(long id);
}
