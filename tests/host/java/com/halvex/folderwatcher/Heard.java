package com.halvex.folderwatcher;

import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/** A listener on the typed onEvent that keeps each report as one line: "MOVE 7 /a/ /b/", "SCAN 7". */
final class Heard implements FolderListener {
    private final BlockingQueue<String> lines = new LinkedBlockingQueue<>();

    @Override
    public void onEvent(EventKind kind, long folderId, String path, String newPath) {
        lines.add(kind + " " + folderId + " " + path + " " + newPath);
    }

    @Override
    public void onForceScan(long folderId) {
        lines.add("SCAN " + folderId);
    }

    /** The next report, waiting up to ten seconds for it; "nothing heard" when none came. */
    String next() throws InterruptedException {
        String line = lines.poll(10, TimeUnit.SECONDS);
        return line == null ? "nothing heard" : line;
    }
}
