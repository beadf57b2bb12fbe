package com.halvex.folderwatcher;

/** Receives the watcher's reports; called on the watcher's own thread. */
public interface FolderListener {
    void onEvent(int operation, long folderId, String path, String newPath);

    void onForceScan(long folderId);
}
