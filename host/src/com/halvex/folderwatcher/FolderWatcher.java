package com.halvex.folderwatcher;

import java.lang.annotation.Native;
import java.util.Objects;

/**
 * The static methods the native watcher calls, forwarded to the installed {@link FolderListener};
 * until one is installed, reports are dropped. A host installs its listener here and never calls
 * the other methods itself.
 */
public final class FolderWatcher {
    // The event codes of FWCallback. @Native puts them in the header javac -h writes, which the
    // watcher compiles against, so the two sides cannot disagree.
    /** The code of {@link EventKind#CREATE}. */
    @Native public static final int WATCH_OP_CREATE = 0;
    /** The code of {@link EventKind#DELETE}. */
    @Native public static final int WATCH_OP_DELETE = 1;
    /** The code of {@link EventKind#MODIFY}. */
    @Native public static final int WATCH_OP_MODIFY = 2;
    /** The code of {@link EventKind#MOVE}. */
    @Native public static final int WATCH_OP_MOVE = 3;

    private static volatile FolderListener listener = new FolderListener() {
        @Override
        public void onEvent(int operation, long folderId, String path, String newPath) {}

        @Override
        public void onForceScan(long folderId) {}
    };

    private FolderWatcher() {}

    /**
     * Installs the listener that gets every later report.
     *
     * @param newListener the listener, not null
     */
    public static void setListener(FolderListener newListener) {
        listener = Objects.requireNonNull(newListener);
    }

    /**
     * A change, called by the watcher: see {@link FolderListener#onEvent(int, long, String, String)}.
     *
     * @param operation one of the WATCH_OP_* codes
     * @param folderId the folder's id
     * @param path the entry's path, relative to the folder's root
     * @param newPath a move's new path, or null
     */
    public static void FWCallback(int operation, long folderId, String path, String newPath) {
        listener.onEvent(operation, folderId, path, newPath);
    }

    /**
     * A rescan of a whole folder, called by the watcher: see {@link FolderListener#onForceScan}.
     *
     * @param folderId the folder's id
     */
    public static void ForceScan(long folderId) {
        listener.onForceScan(folderId);
    }

    /**
     * A rescan of a subtree, called by the watcher: see {@link FolderListener#onForceScanPath}.
     * Optional for a host class: without it, the watcher asks for ForceScan instead.
     *
     * @param folderId the folder's id
     * @param path the subtree's path, relative to the folder's root
     */
    public static void ForceScanPath(long folderId, String path) {
        listener.onForceScanPath(folderId, path);
    }
}
