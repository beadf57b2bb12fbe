package com.halvex.bench;

import com.halvex.folderwatcher.FolderListener;
import com.halvex.folderwatcher.FolderWatcher;

/**
 * Counts what the watcher reports and when the latest report came, and can hold the watcher's
 * thread inside its first callback so that a burst queues up in the kernel.
 */
public final class WatchProbe implements FolderListener {
    private static final WatchProbe PROBE = new WatchProbe();

    private long events;
    private long scans;
    private long lastNanos;
    private boolean held;
    /** The count that a waiter waits for: only reaching it wakes the waiter, so a burst is not
     * slowed by a waiter that wakes on every report. */
    private long target = Long.MAX_VALUE;

    private WatchProbe() {}

    public static void install() {
        FolderWatcher.setListener(PROBE);
    }

    @Override
    public synchronized void onEvent(int operation, long folderId, String path, String newPath) {
        while (held) {
            try {
                wait();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return;
            }
        }
        events++;
        lastNanos = System.nanoTime();
        if (events >= target) {
            notifyAll();
        }
    }

    @Override
    public synchronized void onForceScan(long folderId) {
        scans++;
        notifyAll();
    }

    /** From now on the first report waits in its callback until {@link #release}. */
    public static void hold() {
        synchronized (PROBE) {
            PROBE.held = true;
        }
    }

    public static void release() {
        synchronized (PROBE) {
            PROBE.held = false;
            PROBE.notifyAll();
        }
    }

    public static long events() {
        synchronized (PROBE) {
            return PROBE.events;
        }
    }

    public static long scans() {
        synchronized (PROBE) {
            return PROBE.scans;
        }
    }

    /**
     * Waits until `count` reports have come in all, or `idleMillis` passed without a new one;
     * returns the System.nanoTime of the latest report.
     */
    public static long awaitEvents(long count, long idleMillis) throws InterruptedException {
        synchronized (PROBE) {
            PROBE.target = count;
            try {
                while (PROBE.events < count) {
                    long before = PROBE.events;
                    PROBE.wait(idleMillis);
                    if (PROBE.events == before) {
                        break;
                    }
                }
            } finally {
                PROBE.target = Long.MAX_VALUE;
            }
            return PROBE.lastNanos;
        }
    }
}
