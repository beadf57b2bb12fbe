package com.halvex.cli;

import java.io.BufferedWriter;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.Charset;
import java.util.function.Consumer;

/**
 * Lines written through a buffer that is flushed once no line has come for a moment, so that a
 * burst of events costs a few writes instead of one per line and the last line of a burst still
 * shows within milliseconds. A daemon thread does the flushing; it never holds up the VM's exit,
 * and {@link #flush} empties the buffer at the end.
 */
final class BufferedLines implements Consumer<String> {
    private static final long QUIET_NANOS = 2_000_000;

    private final Writer out;
    private long lastLine;
    private boolean pending;

    private BufferedLines(Writer out) {
        this.out = out;
        Thread flusher = new Thread(this::flushWhenQuiet, "tessaline output");
        flusher.setDaemon(true);
        flusher.start();
    }

    /** Lines to standard output, in the default encoding as System.out writes them. */
    static BufferedLines standardOutput() {
        return new BufferedLines(new BufferedWriter(new OutputStreamWriter(
                new FileOutputStream(FileDescriptor.out), Charset.defaultCharset()), 1 << 16));
    }

    @Override
    public synchronized void accept(String line) {
        try {
            out.write(line);
            out.write('\n');
        } catch (IOException e) {
            return;  // standard output is gone: nothing to tell it
        }
        lastLine = System.nanoTime();
        if (!pending) {
            pending = true;
            notifyAll();
        }
    }

    synchronized void flush() {
        try {
            out.flush();
        } catch (IOException e) {
            // standard output is gone
        }
        pending = false;
    }

    private synchronized void flushWhenQuiet() {
        try {
            while (true) {
                if (!pending) {
                    wait();
                    continue;
                }
                long quiet = lastLine + QUIET_NANOS - System.nanoTime();
                if (quiet > 0) {
                    wait(quiet / 1_000_000, (int) (quiet % 1_000_000));
                } else {
                    flush();
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
