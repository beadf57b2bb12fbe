package com.halvex.filesystem;

import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ACCES;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_EXIST;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_IO;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ISDIR;
import static com.halvex.filesystem.Host.error;
import static com.halvex.filesystem.Host.ok;
import static com.halvex.filesystem.Host.status;
import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** What every store must answer, run against each store through the bridge's four methods. */
abstract class StoreContractTest {
    static final long FIVE_GIB = 5L << 30;

    Host host;

    abstract HostStore newStore() throws Exception;

    @BeforeEach
    void setUp() throws Exception {
        host = new Host(newStore());
    }

    @Test
    void treeOfFilesDirectoriesAndLinks() {
        ok(host.mkdir("/d"));
        host.file("/d/a.txt", "hello");
        ok(host.symlink("/d/l", "a.txt"));

        Map<String, Object> file = ok(host.getattr("/d/a.txt"));
        assertEquals(0, file.get("type"));
        assertEquals(5L, file.get("size"));
        assertEquals(true, file.get("writable"));
        assertEquals(1, ok(host.getattr("/d")).get("type"));
        assertEquals(1, ok(host.getattr("/")).get("type"));
        assertEquals(2, ok(host.getattr("/d/l")).get("type"));
        assertEquals(List.of(".", "..", "a.txt", "l"), sorted(host.children("/d")));
        assertEquals(List.of(".", "..", "d"), sorted(host.children("/")));
        assertEquals("hello", host.text("/d/a.txt"));

        ok(host.delete("/d/l"));
        ok(host.delete("/d/a.txt"));
        ok(host.delete("/d"));
        assertEquals(List.of(".", ".."), sorted(host.children("/")));
        assertEquals(404, status(host.getattr("/d")));
    }

    @Test
    void refusalsCarryTheirCodes() {
        ok(host.mkdir("/d"));
        ok(host.mkdir("/d/sub"));
        ok(host.mkdir("/e"));
        host.file("/e/x", "x");
        host.file("/f", "f");
        Map<String, Object> badTruncate = Map.of("size", 3);  // Integer, not Long
        record Refusal(String what, Map<String, Object> answer, int status, Integer error) {}
        List<Refusal> cases = List.of(
            new Refusal("getattr of a missing name", host.getattr("/missing"), 404, null),
            new Refusal("getattr through a file", host.getattr("/f/x"), 404, null),
            new Refusal("delete of a missing name", host.delete("/missing"), 404, null),
            new Refusal("mkdir of an existing name", host.mkdir("/d"), 500, FS_ERR_EXIST),
            new Refusal("symlink over an existing name", host.symlink("/f", "t"), 500, FS_ERR_EXIST),
            new Refusal("delete of a non-empty directory", host.delete("/d"), 500, FS_ERR_EXIST),
            new Refusal("delete of the root", host.delete("/"), 500, FS_ERR_ACCES),
            new Refusal("open of a directory", host.call(FileSystemCallback.FS_OP_OPEN, "/d", "0"), 500, FS_ERR_ISDIR),
            new Refusal("rename of a file onto a directory", host.rename("/f", "/d"), 500, FS_ERR_ISDIR),
            new Refusal("rename of a directory onto a file", host.rename("/d", "/f"), 500, FS_ERR_IO),
            new Refusal("rename onto a non-empty directory", host.rename("/d/sub", "/e"), 500, FS_ERR_EXIST),
            new Refusal("rename of a directory into itself", host.rename("/d", "/d/sub/d"), 500, FS_ERR_IO),
            new Refusal("rename of a missing name", host.rename("/missing", "/g"), 404, null),
            new Refusal("readlink of a file", host.store.readLink("/f", 100), 500, FS_ERR_IO),
            new Refusal("readdir of a file", host.call(FileSystemCallback.FS_OP_READDIR, "/f", null), 500, FS_ERR_IO),
            new Refusal("an op code the contract does not use", host.call(7, "/f", null), 500, FS_ERR_IO),
            new Refusal("an argument of the wrong type", host.call(FileSystemCallback.FS_OP_TRUNCATE, "/f", badTruncate),
                500, FS_ERR_IO),
            new Refusal("read through an unknown handle", host.store.readFileData("h-none", new byte[5], 4, 0), 500,
                FS_ERR_IO));
        List<org.junit.jupiter.api.function.Executable> checks = new ArrayList<>();
        for (Refusal c : cases) {
            checks.add(() -> assertEquals(Arrays.asList(c.status(), c.error()),
                    Arrays.asList(c.answer().get("status"), c.answer().get("error")), c.what()));
        }
        assertAll(checks);
        assertEquals("f", host.text("/f"), "refused requests changed nothing");
        assertEquals(List.of(".", "..", "sub"), sorted(host.children("/d")));
    }

    @Test
    void renameMovesAndReplacesAsPosixDoes() {
        ok(host.mkdir("/a"));
        ok(host.mkdir("/b"));
        ok(host.mkdir("/a/tree"));
        host.file("/a/tree/leaf", "leaf");
        host.file("/a/one", "one");
        host.file("/b/two", "two");
        ok(host.mkdir("/b/empty"));

        ok(host.rename("/a/one", "/b/two"));  // a file replaces a file, across directories
        ok(host.rename("/a/tree", "/b/empty"));  // a directory replaces an empty directory
        ok(host.rename("/b/two", "/b/two"));  // the same name: nothing happens

        assertEquals("one", host.text("/b/two"));
        assertEquals("leaf", host.text("/b/empty/leaf"));
        assertEquals(List.of(".", ".."), sorted(host.children("/a")));
        assertEquals(List.of(".", "..", "empty", "two"), sorted(host.children("/b")));
    }

    /** Each change shows in the next listing of both directories it touches, listed before it too. */
    @Test
    void listingsFollowEveryChange() {
        ok(host.mkdir("/a"));
        ok(host.mkdir("/b"));
        record Change(String what, Runnable change, List<String> inA, List<String> inB) {}
        List<Change> changes = List.of(
                new Change("create", () -> host.release("/a/f", host.create("/a/f")), List.of("f"), List.of()),
                new Change("mkdir", () -> ok(host.mkdir("/a/d")), List.of("d", "f"), List.of()),
                new Change("symlink", () -> ok(host.symlink("/a/l", "f")), List.of("d", "f", "l"), List.of()),
                new Change("rename within", () -> ok(host.rename("/a/f", "/a/g")), List.of("d", "g", "l"), List.of()),
                new Change("rename across", () -> ok(host.rename("/a/g", "/b/g")), List.of("d", "l"), List.of("g")),
                new Change("rename over", () -> ok(host.rename("/a/l", "/b/g")), List.of("d"), List.of("g")),
                new Change("delete", () -> ok(host.delete("/b/g")), List.of("d"), List.of()),
                new Change("rmdir", () -> ok(host.delete("/a/d")), List.of(), List.of()));
        for (Change c : changes) {
            host.children("/a");
            host.children("/b");
            c.change().run();
            assertEquals(withDots(c.inA()), sorted(host.children("/a")), c.what());
            assertEquals(withDots(c.inB()), sorted(host.children("/b")), c.what());
        }
    }

    private static List<String> withDots(List<String> names) {
        List<String> all = new ArrayList<>(List.of(".", ".."));
        all.addAll(names);
        return sorted(all);
    }

    @Test
    void anOpenFileOutlivesItsName() {
        host.file("/f", "still here");
        String h = host.open("/f", "0");
        ok(host.delete("/f"));
        assertEquals(404, status(host.getattr("/f")));
        assertEquals("still here", new String(host.read(h, 100, 0), StandardCharsets.UTF_8));
        host.release("/f", h);
        assertEquals(FS_ERR_IO, error(host.store.readFileData(h, new byte[5], 4, 0)), "released handle");
    }

    @Test
    void handlesAreDistinctAndKeepTheirAccess() {
        host.file("/f", "abc");
        String reader = host.open("/f", "0");
        String writer = host.open("/f", "1");
        assertNotEquals(reader, writer);
        assertEquals(FS_ERR_ACCES, error(host.write(reader, new byte[] {1}, 0)));
        assertEquals(1, ok(host.write(writer, new byte[] {'X'}, 1)).get("bytesWritten"));
        assertEquals("aXc", new String(host.read(reader, 10, 0), StandardCharsets.UTF_8));
        host.release("/f", reader);
        host.release("/f", writer);
    }

    @Test
    void sparseDataBeyondFourGiB() {
        String h = host.create("/sparse");
        byte[] data = "far away".getBytes(StandardCharsets.UTF_8);
        ok(host.write(h, data, FIVE_GIB + 3));
        assertEquals(FIVE_GIB + 3 + data.length, ok(host.getattr("/sparse")).get("size"));
        assertArrayEquals(data, host.read(h, data.length, FIVE_GIB + 3));
        assertArrayEquals(new byte[4096], host.read(h, 4096, FIVE_GIB - 4096), "the hole reads as zeros");
        assertArrayEquals(new byte[0], host.read(h, 10, FIVE_GIB + 100), "beyond the end");
        ok(host.truncate("/sparse", 1));
        assertEquals(1L, ok(host.getattr("/sparse")).get("size"));
        host.release("/sparse", h);
    }

    @Test
    void truncateDownThenUpLeavesZeros() {
        byte[] pattern = new byte[100_000];
        new Random(1).nextBytes(pattern);
        String h = host.create("/t");
        ok(host.write(h, pattern, 0));
        ok(host.truncate("/t", 70_000));
        ok(host.truncate("/t", 200_000));
        byte[] expected = Arrays.copyOf(Arrays.copyOf(pattern, 70_000), 200_000);
        assertArrayEquals(expected, readAll(h, 200_000));
        host.release("/t", h);
    }

    /** Random writes, truncates and reads across chunk boundaries, checked against a plain array. */
    @Test
    void randomOperationsMatchAModel() {
        Random random = new Random(42);
        String h = host.create("/m");
        byte[] model = new byte[0];
        final int span = 300_000;
        for (int step = 0; step < 3000; ++step) {
            int offset = random.nextInt(span);
            int length = random.nextInt(random.nextBoolean() ? 100 : 70_000);
            switch (random.nextInt(5)) {
                case 0:
                    ok(host.truncate("/m", offset));
                    model = Arrays.copyOf(model, offset);
                    break;
                case 1:
                case 2:
                    byte[] data = new byte[length];
                    random.nextBytes(data);
                    ok(host.write(h, data, offset));
                    model = Arrays.copyOf(model, Math.max(model.length, offset + length));
                    System.arraycopy(data, 0, model, offset, length);
                    break;
                default:
                    int from = Math.min(offset, model.length);
                    byte[] want = Arrays.copyOfRange(model, from, Math.min(model.length, offset + length));
                    assertArrayEquals(want, host.read(h, length, offset), "step " + step);
            }
        }
        assertEquals((long) model.length, ok(host.getattr("/m")).get("size"));
        assertArrayEquals(model, readAll(h, model.length));
        host.release("/m", h);
    }

    @Test
    void linkTargetsAreKeptAsText() {
        String target = "../elsewhere/\uD83D\uDE00 caf\u00e9";  // an emoji and an accent: 4 + 2 bytes
        ok(host.symlink("/l", target));
        Map<String, Object> link = ok(host.store.readLink("/l", 4096));
        assertEquals(target, link.get("linkPath"));
        int bytes = target.getBytes(StandardCharsets.UTF_8).length;
        assertEquals(bytes, link.get("bytesRead"));
        assertEquals((long) bytes, ok(host.getattr("/l")).get("size"));
    }

    @Test
    void timesAreSetAndReported() {
        host.file("/f", "x");
        ok(host.mkdir("/d"));
        for (String path : List.of("/f", "/d")) {
            ok(host.utimens(path, 1_000_000_123_000L, 946_684_800_500L));
            Map<String, Object> attr = ok(host.getattr(path));
            assertEquals(1_000_000_123_000L, attr.get("last_accessed"), path);
            assertEquals(946_684_800_500L, attr.get("last_modified"), path);
        }
        long before = System.currentTimeMillis() - 2000;
        String h = host.open("/f", "1");
        ok(host.write(h, new byte[] {1}, 0));
        host.release("/f", h);
        assertTrue((Long) ok(host.getattr("/f")).get("last_modified") >= before, "a write moves the time");
    }

    @Test
    void capacityIsReported() {
        Map<String, Object> fs = ok(host.call(FileSystemCallback.FS_OP_STATFS, "/", null));
        long size = (Long) fs.get("size");
        long left = (Long) fs.get("kbLeft");
        assertTrue(size > 0 && left >= 0 && left <= size, fs.toString());
    }

    /** Eight threads at once: private trees, one shared file written in disjoint blocks, races for names. */
    @Test
    void concurrentCallsFromManyThreads() throws Exception {
        final int threads = 8;
        final int rounds = 200;
        final int block = 4096;
        String shared = host.create("/shared");
        AtomicInteger mkdirWins = new AtomicInteger();
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        List<Future<?>> done = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            final int id = t;
            done.add(pool.submit(() -> {
                String dir = "/t" + id;
                ok(host.mkdir(dir));
                for (int i = 0; i < rounds; ++i) {
                    String name = dir + "/f" + i;
                    host.file(name, name);
                    ok(host.rename(name, dir + "/g" + i));
                    assertEquals(name, host.text(dir + "/g" + i));
                    byte[] data = new byte[block];
                    Arrays.fill(data, (byte) (id * rounds + i));
                    ok(host.write(shared, data, (long) (i * threads + id) * block));
                    if (error(host.mkdir("/race" + i)) == -1) {
                        mkdirWins.incrementAndGet();
                    }
                    if (i % 2 == 0) {
                        ok(host.delete(dir + "/g" + i));
                    }
                    host.children("/");
                }
                return null;
            }));
        }
        for (Future<?> f : done) {
            f.get(120, TimeUnit.SECONDS);
        }
        pool.shutdown();
        assertEquals(rounds, mkdirWins.get(), "each name is made once");
        for (int t = 0; t < threads; ++t) {
            assertEquals(rounds / 2 + 2, host.children("/t" + t).size());
        }
        for (int i = 0; i < rounds; ++i) {
            for (int t = 0; t < threads; ++t) {
                byte[] expected = new byte[block];
                Arrays.fill(expected, (byte) (t * rounds + i));
                assertArrayEquals(expected, host.read(shared, block, (long) (i * threads + t) * block));
            }
        }
        host.release("/shared", shared);
    }

    byte[] readAll(String handle, int length) {
        byte[] all = new byte[length];
        for (int at = 0; at < length; ) {
            byte[] piece = host.read(handle, Math.min(131_072, length - at), at);
            assertTrue(piece.length > 0, "short file at " + at);
            System.arraycopy(piece, 0, all, at, piece.length);
            at += piece.length;
        }
        return all;
    }

    static List<String> sorted(List<String> names) {
        List<String> copy = new ArrayList<>(names);
        copy.sort(null);
        return copy;
    }
}
