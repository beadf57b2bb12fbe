package com.halvex.filesystem;

import static com.halvex.filesystem.FileSystemCallback.FS_ERR_IO;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_NOSPC;
import static com.halvex.filesystem.Host.error;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.function.Supplier;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** What BaseStore makes of a store that throws: answers, and the log of its faults. */
class BaseStoreTest {
    /** A store whose every operation throws what `fault` makes. */
    static final class FaultyStore extends BaseStore {
        Supplier<RuntimeException> fault = () -> new IllegalStateException("a store bug");
        Error error;

        private <T> T fail() {
            if (error != null) {
                throw error;
            }
            throw fault.get();
        }

        @Override protected Attributes getattr(String path) { return fail(); }
        @Override protected Capacity statfs(String path) { return fail(); }
        @Override protected String open(String path, Access access) { return fail(); }
        @Override protected String create(String path) { return fail(); }
        @Override protected void mkdir(String path) { fail(); }
        @Override protected void delete(String path) { fail(); }
        @Override protected void rename(String from, String to) { fail(); }
        @Override protected void release(String path, String handle) { fail(); }
        @Override protected List<String> readdir(String path) { return fail(); }
        @Override protected void utimens(String path, long accessed, long modified) { fail(); }
        @Override protected void truncate(String path, long size) { fail(); }
        @Override protected void symlink(String path, String target) { fail(); }
        @Override protected String readlink(String path) { return fail(); }
        @Override protected int read(String handle, byte[] buffer, int size, long offset) { return fail(); }
        @Override protected int write(String handle, byte[] buffer, int size, long offset) { return fail(); }
    }

    private final Logger logger = Logger.getLogger(FaultyStore.class.getName());
    private final List<LogRecord> records = new ArrayList<>();
    private final Handler recorder = new Handler() {
        @Override
        public void publish(LogRecord record) {
            records.add(record);
        }

        @Override
        public void flush() {}

        @Override
        public void close() {}
    };

    @BeforeEach
    void record() {
        logger.setUseParentHandlers(false);
        logger.addHandler(recorder);
    }

    @AfterEach
    void stopRecording() {
        logger.removeHandler(recorder);
        logger.setUseParentHandlers(true);
        logger.setLevel(null);
    }

    @Test
    void aFaultIsAnsweredEioAndLoggedOncePerKindAndOperation() {
        FaultyStore store = new FaultyStore();
        Host host = new Host(store);
        for (int i = 0; i < 3; ++i) {
            assertEquals(FS_ERR_IO, error(host.getattr("/f")));
            assertEquals(FS_ERR_IO, error(host.mkdir("/d")));
            assertEquals(FS_ERR_IO, error(host.store.readFileData("h", new byte[4], 4, 0)));
        }
        store.fault = () -> new NullPointerException("another bug");
        assertEquals(FS_ERR_IO, error(host.getattr("/f")));
        assertEquals(FS_ERR_IO, error(host.getattr("/f")));

        List<String> logged = new ArrayList<>();
        for (LogRecord r : records) {
            assertEquals(Level.WARNING, r.getLevel());
            assertEquals(null, r.getThrown(), "no stack trace at the default level");
            logged.add(r.getMessage());
        }
        String bug = "after java.lang.IllegalStateException: a store bug";
        assertEquals(4, logged.size(), logged.toString());
        assertTrue(logged.get(0).startsWith("getattr answered EIO " + bug), logged.get(0));
        assertTrue(logged.get(1).startsWith("mkdir answered EIO " + bug), logged.get(1));
        assertTrue(logged.get(2).startsWith("read answered EIO " + bug), logged.get(2));
        assertTrue(logged.get(3).startsWith("getattr answered EIO after java.lang.NullPointerException"),
                logged.get(3));
        assertEquals(5L, store.calls(Operation.GETATTR), "every call counted");
    }

    @Test
    void theStackTraceIsLoggedAtDebugLevel() {
        logger.setLevel(Level.FINE);
        FaultyStore store = new FaultyStore();
        assertEquals(FS_ERR_IO, error(new Host(store).rename("/a", "/b")));
        assertEquals(2, records.size());
        assertEquals(Level.FINE, records.get(1).getLevel());
        assertEquals(IllegalStateException.class, records.get(1).getThrown().getClass());
    }

    /** The heap running out in a request is ENOSPC for that request, never an error thrown at the bridge. */
    @Test
    void aHeapThatRanOutIsAnsweredNoSpace() {
        FaultyStore store = new FaultyStore();
        store.error = new OutOfMemoryError("Java heap space");
        Host host = new Host(store);
        assertEquals(FS_ERR_NOSPC, error(host.store.writeFileData("h", new byte[4], 4, 0)));
        assertEquals(FS_ERR_NOSPC, error(host.call(FileSystemCallback.FS_OP_CREATE, "/f", null)));
        assertEquals(FS_ERR_NOSPC, error(host.store.readLink("/l", 100)));
        assertSame(host.getattr("/a"), host.getattr("/b"), "the answer needs no heap: it was made in advance");
        assertEquals(4, records.size(), "logged once per operation");
        assertTrue(records.get(0).getMessage().startsWith("write answered ENOSPC after java.lang.OutOfMemoryError"));
    }
}
