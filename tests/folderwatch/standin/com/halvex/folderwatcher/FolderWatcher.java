package com.halvex.folderwatcher;

/**
 * A host class that lacks ForceScan, offering only the optional narrow request in its place: the
 * watcher must refuse to start against it.
 */
public final class FolderWatcher {
    private FolderWatcher() {}

    public static void FWCallback(int operation, long folderId, String path, String newPath) {}

    public static void ForceScanPath(long folderId, String path) {}
}
