package com.halvex.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.OutputStream;
import java.nio.charset.Charset;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Every write the lines make is a run of whole lines, so that another writer of the same file
 * (the watcher's native side prints to standard output) lands between lines, never inside one.
 */
class BufferedLinesTest {
    /** An output stream that keeps each write apart, each taking `delayMillis`. */
    private static final class Writes extends OutputStream {
        final List<byte[]> writes = new ArrayList<>();
        final ByteArrayOutputStream all = new ByteArrayOutputStream();
        final long delayMillis;

        Writes(long delayMillis) {
            this.delayMillis = delayMillis;
        }

        @Override
        public synchronized void write(int b) {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public synchronized void write(byte[] b, int off, int len) {
            byte[] copy = new byte[len];
            System.arraycopy(b, off, copy, 0, len);
            writes.add(copy);
            all.write(b, off, len);
            try {
                Thread.sleep(delayMillis);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }

        synchronized int written() {
            return all.size();
        }
    }

    static Stream<Arguments> bursts() {
        return Stream.of(
                Arguments.of("short lines", List.of("create   1 \"/p5-1349/f\""), 20_000, 0),
                Arguments.of("short lines, slow output", List.of("modify   1 \"/a\""), 5_000, 1),
                Arguments.of("non-ASCII across the write size", List.of("move     1 \"/caf\u00e9\u00e9\u00e9\u00e9\" -> \"/\u00e9\""), 5_000, 0),
                Arguments.of("lines longer than a write, between short ones",
                        List.of("x".repeat(5000), "create   2 \"/b\"", "y".repeat(BufferedLines.MAX_WRITE - 1)), 300, 0));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("bursts")
    void writesEndAtLineEnds(String name, List<String> pattern, int count, long delayMillis) throws Exception {
        Writes out = new Writes(delayMillis);
        BufferedLines lines = BufferedLines.to(out);
        StringBuilder expected = new StringBuilder();
        for (int i = 0; i < count; ++i) {
            String line = pattern.get(i % pattern.size()) + " " + i;
            lines.accept(line);
            expected.append(line).append('\n');
        }
        byte[] bytes = expected.toString().getBytes(Charset.defaultCharset());
        assertTrue(Mount.waitFor(() -> out.written() >= bytes.length, 20_000), "not everything was written");
        synchronized (out) {
            assertEquals(expected.toString(), out.all.toString(Charset.defaultCharset()));
            for (byte[] write : out.writes) {
                assertEquals('\n', write[write.length - 1], "a write that ends inside a line");
                int newlines = 0;
                for (byte b : write) {
                    newlines += b == '\n' ? 1 : 0;
                }
                assertTrue(write.length <= BufferedLines.MAX_WRITE || newlines == 1,
                        "a write of " + write.length + " bytes holding more than one line");
            }
            if (delayMillis > 0) {
                assertTrue(out.writes.size() < count / 10, out.writes.size() + " writes for " + count + " lines");
            }
        }
    }

    @ParameterizedTest(name = "a line alone shows within 100 ms ({0} lines before it)")
    @MethodSource("quiet")
    void lastLineShowsAtOnce(int before) throws Exception {
        Writes out = new Writes(0);
        BufferedLines lines = BufferedLines.to(out);
        for (int i = 0; i < before; ++i) {
            lines.accept("line " + i);
        }
        assertTrue(Mount.waitFor(() -> out.written() > 0 || before == 0, 5000));
        Thread.sleep(50);
        int had = out.written();
        long start = System.nanoTime();
        lines.accept("the last");
        assertTrue(Mount.waitFor(() -> out.written() > had, 5000));
        assertTrue(System.nanoTime() - start < 100_000_000L, "the line took " + (System.nanoTime() - start) / 1000 + " us");
    }

    static Stream<Integer> quiet() {
        return Stream.of(0, 1000);
    }
}
