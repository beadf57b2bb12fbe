package com.halvex.folderwatcher;

/** Receives the watcher's reports; called on the watcher's own thread. */
public interface FolderListener {
    void onEvent(int operation, long folderId, String path, String newPath);

    /** The view of the whole folder may be behind: rescan all of it. */
    void onForceScan(long folderId);

    /**
     * The view of the subtree at {@code path} (relative to the folder's root, as event paths are)
     * may be behind: rescanning that subtree is enough. A listener that does not override this
     * rescans the whole folder.
     */
    default void onForceScanPath(long folderId, String path) {
        onForceScan(folderId);
    }
}
