package com.halvex.folderwatcher;

/** A host class that lacks ForceScan: the watcher must refuse to start against it. */
public final class FolderWatcher {
    private FolderWatcher() {}

    public static void FWCallback(int operation, long folderId, String path, String newPath) {}
}
