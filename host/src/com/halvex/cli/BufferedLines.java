package com.halvex.cli;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.Charset;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.function.Consumer;

/**
 * Lines written in runs of whole lines: every write ends at a line's end, so another writer of
 * the same file (the watcher's native side prints to standard output too) comes between two
 * lines, never inside one. A thread of its own writes out what is queued as soon as it has taken
 * everything there is: a burst of events costs one write per run of queued lines, and the last
 * line of a burst goes out at once, with no timer. A run holds at most {@link #MAX_WRITE} bytes,
 * which a pipe takes in one piece; a longer line is written alone. The thread never holds up the
 * VM's exit, and {@link #flush} waits until everything accepted is written.
 */
final class BufferedLines implements Consumer<String> {
    /** PIPE_BUF: a pipe never splits a write of up to this many bytes among other writers'. */
    static final int MAX_WRITE = 4096;

    private static final long FLUSH_WAIT_MS = 2000;

    private final OutputStream out;
    private final Charset charset = Charset.defaultCharset();
    private final BlockingQueue<byte[]> queue = new LinkedBlockingQueue<>();
    private final byte[] run = new byte[MAX_WRITE];
    private long accepted;
    private long written;

    private BufferedLines(OutputStream out) {
        this.out = out;
        Thread writer = new Thread(this::writeQueued, "tessaline output");
        writer.setDaemon(true);
        writer.start();
    }

    /** Lines to standard output, in the default encoding as System.out writes them. */
    static BufferedLines standardOutput() {
        return to(new FileOutputStream(FileDescriptor.out));
    }

    static BufferedLines to(OutputStream out) {
        return new BufferedLines(out);
    }

    @Override
    public void accept(String line) {
        synchronized (this) {
            ++accepted;
        }
        queue.add((line + "\n").getBytes(charset));
    }

    /** Waits, for a moment at most, until every line accepted so far is written. */
    synchronized void flush() {
        long target = accepted;
        long deadline = System.nanoTime() + FLUSH_WAIT_MS * 1_000_000;
        try {
            for (long left; written < target && (left = deadline - System.nanoTime()) > 0; ) {
                wait(left / 1_000_000 + 1);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private void writeQueued() {
        try {
            byte[] next = queue.take();
            while (true) {
                int length = 0;
                int lines = 0;
                while (next != null && length + next.length <= MAX_WRITE) {
                    System.arraycopy(next, 0, run, length, next.length);
                    length += next.length;
                    ++lines;
                    next = queue.poll();
                }
                if (lines == 0) {  // a line longer than a run
                    write(next, next.length);
                    lines = 1;
                    next = null;
                } else {
                    write(run, length);
                }
                synchronized (this) {
                    written += lines;
                    notifyAll();
                }
                if (next == null) {
                    next = queue.take();
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private void write(byte[] bytes, int length) {
        try {
            out.write(bytes, 0, length);
        } catch (IOException e) {
            // standard output is gone: nothing to tell it
        }
    }
}
