package com.halvex.testing;

import com.halvex.folderwatcher.FolderListener;
import com.halvex.folderwatcher.FolderWatcher;
import com.halvex.folderwatcher.LinuxFolderWatcher;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * Records every report of the watcher as one line: {@code MOVE 7 /a.txt/ /b.txt/},
 * {@code CREATE -1 /c null}, {@code SCAN 7}, {@code SCAN 7 /a/b} (a subtree). Characters outside
 * printable ASCII (and the backslash) are written as {@code \\uXXXX}, so a test sees the exact
 * UTF-16 of every path.
 */
public final class RecordingFolderListener implements FolderListener {
    private static volatile RecordingFolderListener current;

    private final List<String> lines = new ArrayList<>();
    private volatile boolean throwing;
    private volatile boolean shutdownInside;
    private volatile CountDownLatch hold;
    private volatile String holdLine;

    /** Installs a fresh recorder as the watcher's listener. */
    public static void install() {
        current = new RecordingFolderListener();
        FolderWatcher.setListener(current);
    }

    /** Every later report throws a RuntimeException after it was recorded. */
    public static void setThrowing(boolean on) {
        current.throwing = on;
    }

    /** The next report calls LinuxFolderWatcher.shutdown from inside the callback. */
    public static void setShutdownInside(boolean on) {
        current.shutdownInside = on;
    }

    /** The next report blocks the watcher's thread, after it was recorded, until release. */
    public static void holdNext() {
        current.hold = new CountDownLatch(1);
    }

    /** The report recorded as `line` blocks the watcher's thread until release. */
    public static void holdOn(String line) {
        current.holdLine = line;
    }

    public static void release() {
        CountDownLatch latch = current.hold;
        current.hold = null;
        if (latch != null) {
            latch.countDown();
        }
    }

    /** Returns the recorded lines and forgets them. */
    public static String[] take() {
        RecordingFolderListener r = current;
        synchronized (r) {
            String[] taken = r.lines.toArray(new String[0]);
            r.lines.clear();
            return taken;
        }
    }

    /** Waits until at least `count` lines are recorded; false when the time ran out first. */
    public static boolean awaitCount(int count, long timeoutMillis) throws InterruptedException {
        RecordingFolderListener r = current;
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        synchronized (r) {
            while (r.lines.size() < count) {
                long left = (deadline - System.nanoTime()) / 1_000_000L;
                if (left <= 0) {
                    return false;
                }
                r.wait(left);
            }
            return true;
        }
    }

    /** Waits until `line` is recorded; false when the time ran out first. */
    public static boolean awaitLine(String line, long timeoutMillis) throws InterruptedException {
        RecordingFolderListener r = current;
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        synchronized (r) {
            while (!r.lines.contains(line)) {
                long left = (deadline - System.nanoTime()) / 1_000_000L;
                if (left <= 0) {
                    return false;
                }
                r.wait(left);
            }
            return true;
        }
    }

    static String escape(String text) {
        if (text == null) {
            return "null";
        }
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                out.append(c);
            } else {
                out.append(String.format("\\u%04x", (int) c));
            }
        }
        return out.toString();
    }

    private static String opName(int operation) {
        return switch (operation) {
            case FolderWatcher.WATCH_OP_CREATE -> "CREATE";
            case FolderWatcher.WATCH_OP_DELETE -> "DELETE";
            case FolderWatcher.WATCH_OP_MODIFY -> "MODIFY";
            case FolderWatcher.WATCH_OP_MOVE -> "MOVE";
            default -> "OP" + operation;
        };
    }

    private synchronized void record(String line) {
        lines.add(line);
        notifyAll();
    }

    @Override
    public void onEvent(int operation, long folderId, String path, String newPath) {
        String line = opName(operation) + " " + folderId + " " + escape(path) + " " + escape(newPath);
        record(line);
        if (line.equals(holdLine)) {
            holdLine = null;
            hold = new CountDownLatch(1);
        }
        CountDownLatch latch = hold;
        if (latch != null) {
            try {
                latch.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        if (shutdownInside) {
            shutdownInside = false;
            record("shutdown " + LinuxFolderWatcher.shutdown());
        }
        if (throwing) {
            throw new IllegalStateException("listener throws on purpose");
        }
    }

    @Override
    public void onForceScan(long folderId) {
        scanned("SCAN " + folderId);
    }

    @Override
    public void onForceScanPath(long folderId, String path) {
        scanned("SCAN " + folderId + " " + escape(path));
    }

    private void scanned(String line) {
        record(line);
        if (throwing) {
            throw new IllegalStateException("listener throws on purpose");
        }
    }
}
