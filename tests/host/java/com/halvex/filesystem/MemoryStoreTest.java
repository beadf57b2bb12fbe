package com.halvex.filesystem;

import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ACCES;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_NOSPC;
import static com.halvex.filesystem.Host.error;
import static com.halvex.filesystem.Host.ok;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.halvex.ChildJvm;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

class MemoryStoreTest extends StoreContractTest {
    @Override
    HostStore newStore() {
        return new MemoryStore();
    }

    @Test
    void spaceIsCountedAgainstTheCapacity() {
        MemoryStore store = new MemoryStore(256 * 1024);
        Host small = new Host(store);
        String h = small.create("/a");
        assertEquals(150_000, ok(small.write(h, new byte[150_000], 0)).get("bytesWritten"));
        long used = store.usedBytes();
        assertTrue(used > 150_000 && used < 152_000, "the bytes written, the entry and its chunks: " + used);
        assertEquals((256 * 1024 - used) / 1024, kbLeft(small));

        int taken = (Integer) ok(small.write(h, new byte[200_000], 150_000)).get("bytesWritten");
        assertTrue(taken > 0 && taken < 200_000, "a short write when space runs out: " + taken);
        assertEquals(FS_ERR_NOSPC, error(small.write(h, new byte[100_000], 150_000 + taken)));

        long full = kbLeft(small);
        ok(small.delete("/a"));
        assertEquals(full, kbLeft(small), "an open file keeps its space after unlink");
        small.release("/a", h);
        assertEquals(256L, kbLeft(small));
        assertEquals(0, store.openFiles());
    }

    /** Names and entries take space as data does; a full store refuses new ones and frees them. */
    @Test
    void entriesAreCountedAgainstTheCapacity() {
        MemoryStore store = new MemoryStore(64 * 1024);
        Host small = new Host(store);
        ok(small.mkdir("/d"));
        int files = 0;
        Map<String, Object> refused;
        while (Host.error(refused = small.call(FileSystemCallback.FS_OP_CREATE, "/d/file-" + files, null)) == -1) {
            small.release("/d/file-" + files, (String) refused.get("handle"));
            ++files;
        }
        assertEquals(FS_ERR_NOSPC, error(refused));
        assertTrue(files > 64 * 1024 / 400 && files < 64 * 1024 / 300, "empty files that fit: " + files);
        assertEquals(0L, kbLeft(small));
        assertEquals(FS_ERR_NOSPC, error(small.mkdir("/e")));
        assertEquals(FS_ERR_NOSPC, error(small.symlink("/l", "t")));
        assertEquals(FS_ERR_NOSPC, error(small.rename("/d/file-0", "/file-0")), "a new name needs room");
        ok(small.rename("/d/file-0", "/d/file-1"));  // replacing an entry takes its place
        ok(small.rename("/d/file-1", "/d/f"));  // a shorter name
        String open = small.open("/d/f", "2");
        ok(small.write(open, new byte[10], 0));
        String again = (String) ok(small.call(FileSystemCallback.FS_OP_CREATE, "/d/f", null)).get("handle");
        small.release("/d/f", again);  // an existing file is opened, at no cost
        ok(small.delete("/d/f"));
        ok(small.mkdir("/e"));  // the name went at once, the file is held open
        small.release("/d/f", open);
        for (int i = 2; i < files; ++i) {
            ok(small.delete("/d/file-" + i));
        }
        ok(small.delete("/e"));
        ok(small.delete("/d"));
        assertEquals(0, store.usedBytes(), "every entry gave its space back");
        assertEquals(64L, kbLeft(small));
    }

    /** What the store counts for each kind of entry covers what it takes of the heap. */
    @Test
    void theCountsCoverTheHeap() throws Exception {
        String output = child(List.of("-Xmx256m"), MeasureEntryCosts.class);
        System.out.print(output);
    }

    @Test
    void aSparseFileHoldsOnlyWhatWasWritten() {
        MemoryStore store = new MemoryStore();
        Host h = new Host(store);
        String f = h.create("/sparse");
        ok(h.write(f, new byte[] {1, 2, 3}, FIVE_GIB));
        ok(h.truncate("/sparse", 2 * FIVE_GIB));
        assertTrue(store.usedBytes() <= MemoryStore.CHUNK, "held: " + store.usedBytes());
        h.release("/sparse", f);
    }

    @Test
    void readOnlyEntriesRefuseChanges() {
        MemoryStore store = new MemoryStore();
        Host h = new Host(store);
        ok(h.mkdir("/ro"));
        h.file("/ro/f", "x");
        store.setWritable("/ro/f", false);
        store.setWritable("/ro", false);
        assertEquals(false, ok(h.getattr("/ro/f")).get("writable"));
        assertEquals(FS_ERR_ACCES, error(h.call(FileSystemCallback.FS_OP_OPEN, "/ro/f", "2")));
        assertEquals(FS_ERR_ACCES, error(h.truncate("/ro/f", 0)));
        assertEquals(FS_ERR_ACCES, error(h.delete("/ro/f")));
        assertEquals(FS_ERR_ACCES, error(h.mkdir("/ro/d")));
        assertEquals("x", h.text("/ro/f"));
    }

    /** The bridge turns each escape U+DC80..U+DCFF back into one byte, so it counts as one. */
    @Test
    void linkLengthsCountEscapedBytesAsOne() {
        Host h = new Host(new MemoryStore());
        ok(h.symlink("/l", "a\uDCFFb\uD83D\uDE00"));
        assertEquals(1 + 1 + 1 + 4, ok(h.store.readLink("/l", 100)).get("bytesRead"));
    }

    @Test
    void callsAreCountedPerOperation() {
        MemoryStore store = new MemoryStore();
        Host h = new Host(store);
        h.file("/f", "x");  // create, write, release
        h.getattr("/f");
        h.getattr("/missing");
        h.text("/f");  // open, read, release
        assertEquals(Map.of(Operation.CREATE, 1L, Operation.WRITE, 1L, Operation.RELEASE, 2L,
                Operation.GETATTR, 2L, Operation.OPEN, 1L, Operation.READ, 1L), store.calls());
        store.resetCalls();
        assertEquals(Map.of(), store.calls());
    }

    /**
     * A store that fills its heap answers ENOSPC and goes on serving: one of the default
     * capacity refuses before the heap is full, one larger than the heap when the heap runs out
     * inside a request. Each in a JVM of its own with a small heap.
     */
    @Test
    void aFullHeapRefusesAndServesOn() throws Exception {
        for (String mode : List.of("entries", "data")) {
            String output = child(List.of("-Xmx24m"), FillMemoryStore.class, mode);
            assertTrue(output.contains("then error " + FS_ERR_NOSPC + " "), mode + ": " + output);
        }
    }

    /** The output of a main class run in a JVM of its own, which must end with status 0. */
    private static String child(List<String> options, Class<?> main, String... args) throws Exception {
        Process p = ChildJvm.command(ChildJvm.location(MemoryStore.class), options, main, args)
                .redirectErrorStream(true).start();
        String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), main.getSimpleName() + " " + String.join(" ", args) + ": " + output);
        return output;
    }

    private static long kbLeft(Host h) {
        return (Long) ok(h.call(FileSystemCallback.FS_OP_STATFS, "/", null)).get("kbLeft");
    }
}
