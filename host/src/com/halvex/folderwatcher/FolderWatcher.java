package com.halvex.folderwatcher;

import java.lang.annotation.Native;
import java.util.Objects;

/** The static methods the native watcher calls, forwarded to the installed listener. */
public final class FolderWatcher {
    // The event codes of FWCallback. @Native puts them in the header javac -h writes, which the
    // watcher compiles against, so the two sides cannot disagree.
    @Native public static final int WATCH_OP_CREATE = 0;
    @Native public static final int WATCH_OP_DELETE = 1;
    @Native public static final int WATCH_OP_MODIFY = 2;
    @Native public static final int WATCH_OP_MOVE = 3;

    private static volatile FolderListener listener = new FolderListener() {
        @Override
        public void onEvent(int operation, long folderId, String path, String newPath) {}

        @Override
        public void onForceScan(long folderId) {}
    };

    private FolderWatcher() {}

    public static void setListener(FolderListener newListener) {
        listener = Objects.requireNonNull(newListener);
    }

    public static void FWCallback(int operation, long folderId, String path, String newPath) {
        listener.onEvent(operation, folderId, path, newPath);
    }

    public static void ForceScan(long folderId) {
        listener.onForceScan(folderId);
    }

    /** Optional for a host class: without it, the watcher asks for ForceScan instead. */
    public static void ForceScanPath(long folderId, String path) {
        listener.onForceScanPath(folderId, path);
    }
}
