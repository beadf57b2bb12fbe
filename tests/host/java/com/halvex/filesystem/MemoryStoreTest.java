package com.halvex.filesystem;

import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ACCES;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_NOSPC;
import static com.halvex.filesystem.Host.error;
import static com.halvex.filesystem.Host.ok;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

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
        assertEquals(200_000, ok(small.write(h, new byte[200_000], 0)).get("bytesWritten"));
        assertEquals((256 * 1024 - 200_000) / 1024, kbLeft(small), "space of the bytes written");

        int taken = (Integer) ok(small.write(h, new byte[100_000], 200_000)).get("bytesWritten");
        assertTrue(taken > 0 && taken < 100_000, "a short write when space runs out: " + taken);
        assertEquals(FS_ERR_NOSPC, error(small.write(h, new byte[100_000], 200_000 + taken)));

        long full = kbLeft(small);
        ok(small.delete("/a"));
        assertEquals(full, kbLeft(small), "an open file keeps its space after unlink");
        small.release("/a", h);
        assertEquals(256L, kbLeft(small));
        assertEquals(0, store.openFiles());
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

    private static long kbLeft(Host h) {
        return (Long) ok(h.call(FileSystemCallback.FS_OP_STATFS, "/", null)).get("kbLeft");
    }
}
