package com.halvex.folderwatcher;

import java.util.ArrayList;
import java.util.List;

/**
 * A host class without the optional ForceScanPath, which records its calls as {@code OP ID PATH}
 * and {@code SCAN ID}: the watcher must ask it for whole-folder rescans.
 */
public final class FolderWatcher {
    private static final List<String> LINES = new ArrayList<>();

    private FolderWatcher() {}

    public static void FWCallback(int operation, long folderId, String path, String newPath) {
        record(operation + " " + folderId + " " + path);
    }

    public static void ForceScan(long folderId) {
        record("SCAN " + folderId);
    }

    /** Waits until `line` is recorded and forgets it and all before it; false when time ran out. */
    public static synchronized boolean awaitLine(String line, long timeoutMillis)
            throws InterruptedException {
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        while (!LINES.contains(line)) {
            long left = (deadline - System.nanoTime()) / 1_000_000L;
            if (left <= 0) {
                return false;
            }
            FolderWatcher.class.wait(left);
        }
        LINES.subList(0, LINES.indexOf(line) + 1).clear();
        return true;
    }

    private static synchronized void record(String line) {
        LINES.add(line);
        FolderWatcher.class.notifyAll();
    }
}
