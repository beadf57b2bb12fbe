package com.halvex.filesystem;

import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ACCES;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_IO;
import static com.halvex.filesystem.Host.error;
import static com.halvex.filesystem.Host.ok;
import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.function.Supplier;
import org.junit.jupiter.api.Test;

/**
 * A minimal store on the read-only base, and the read-only view of a memory store, each called
 * through the bridge's static entry points: they serve reads and refuse every change.
 */
class ReadOnlyTest {
    /** A whole read-only store: the root holding one file. It claims to be writable. */
    static final class Hello extends ReadOnlyStore {
        static final byte[] TEXT = "hello\n".getBytes(UTF_8);

        @Override
        protected Attributes getattr(String path) {
            return switch (path) {
                case "/" -> new Attributes(EntryType.DIRECTORY, true, 0, 0, 0, 0);
                case "/hello" -> new Attributes(EntryType.FILE, true, 0, 0, 0, TEXT.length);
                default -> throw StoreException.notFound(path);
            };
        }

        @Override
        protected List<String> readdir(String path) {
            return List.of("hello");
        }

        @Override
        protected String open(String path) {
            return path;
        }

        @Override
        protected int read(String handle, byte[] buffer, int size, long offset) {
            int n = (int) Math.max(0, Math.min(size, TEXT.length - offset));
            System.arraycopy(TEXT, (int) Math.min(offset, TEXT.length), buffer, 0, n);
            return n;
        }
    }

    private static Map<String, Object> call(int op, String path, Object arg) {
        return FileSystemCallback.FSCallback(op, path, arg);
    }

    private static List<?> children(String path) {
        return (List<?>) ok(call(FileSystemCallback.FS_OP_READDIR, path, null)).get(AnswerKeys.CHILDREN);
    }

    private static String open(String path) {
        return (String) ok(call(FileSystemCallback.FS_OP_OPEN, path, "0")).get(AnswerKeys.HANDLE);
    }

    /** The bytes from `offset` on of the file at `path`, as text. */
    private static String text(String path, int offset) {
        byte[] buffer = new byte[64];
        String handle = open(path);
        int n = (Integer) ok(FileSystemCallback.ReadFileData(handle, buffer, buffer.length, offset))
                .get(AnswerKeys.BYTES_READ);
        ok(call(FileSystemCallback.FS_OP_RELEASE, path, handle));
        return new String(buffer, 0, n, UTF_8);
    }

    private static boolean writable(String path) {
        return (Boolean) ok(call(FileSystemCallback.FS_OP_GETATTR, path, null)).get(AnswerKeys.WRITABLE);
    }

    private static Map<String, Object> statfs() {
        return ok(call(FileSystemCallback.FS_OP_STATFS, "/", null));
    }

    /** Every change to the installed store, which holds the file /hello: each answered EACCES. */
    private static void refusesEveryChange() {
        List<?> entries = children("/");
        Map<String, Supplier<Map<String, Object>>> changes = new LinkedHashMap<>();
        changes.put("create", () -> call(FileSystemCallback.FS_OP_CREATE, "/new", null));
        changes.put("mkdir", () -> call(FileSystemCallback.FS_OP_MKDIR, "/dir", null));
        changes.put("delete", () -> call(FileSystemCallback.FS_OP_DELETE, "/hello", null));
        changes.put("rename", () -> call(FileSystemCallback.FS_OP_RENAME, "/hello", "/moved"));
        changes.put("utimens", () -> call(FileSystemCallback.FS_OP_UTIMENS, "/hello",
                Map.of(AnswerKeys.LAST_ACCESSED, 1000L, AnswerKeys.LAST_MODIFIED, 2000L)));
        changes.put("truncate", () -> call(FileSystemCallback.FS_OP_TRUNCATE, "/hello", Map.of(AnswerKeys.SIZE, 0L)));
        changes.put("symlink", () -> call(FileSystemCallback.FS_OP_SYMLINK, "/link2", "hello"));
        changes.put("open to write", () -> call(FileSystemCallback.FS_OP_OPEN, "/hello", "1"));
        changes.put("open to read and write", () -> call(FileSystemCallback.FS_OP_OPEN, "/hello", "2"));
        changes.put("write", () -> FileSystemCallback.WriteFileData(open("/hello"), new byte[] {'x'}, 1, 0));
        assertAll(changes.entrySet().stream().map(change -> () ->
                assertEquals(FS_ERR_ACCES, error(change.getValue().get()), change.getKey())));
        assertEquals("hello\n", text("/hello", 0), "unchanged");
        assertEquals(entries, children("/"));
    }

    @Test
    void aStoreOnTheReadOnlyBaseServesReadsAndRefusesChanges() {
        FileSystemCallback.setStore(new Hello());
        assertEquals(List.of(".", "..", "hello"), children("/"));
        assertEquals("llo\n", text("/hello", 2));
        assertEquals(false, writable("/"), "shown as not writable, whatever the store says");
        assertEquals(false, writable("/hello"));
        assertEquals(List.of(0L, 0L), List.of(statfs().get(AnswerKeys.SIZE), statfs().get(AnswerKeys.KB_LEFT)));
        assertEquals(FS_ERR_IO, error(FileSystemCallback.ReadLink("/hello", 100)), "a store without links has none");
        refusesEveryChange();
    }

    @Test
    void theViewServesTheStoresReadsAndKeepsEveryChangeFromIt() {
        MemoryStore memory = new MemoryStore(1 << 20);
        Host direct = new Host(memory);
        direct.file("/hello", "hello\n");
        direct.symlink("/link", "hello");
        Map<String, Object> space = ok(direct.call(FileSystemCallback.FS_OP_STATFS, "/", null));
        assertEquals(true, ok(direct.getattr("/hello")).get(AnswerKeys.WRITABLE));

        FileSystemCallback.setStore(new ReadOnlyView(memory));
        assertEquals(false, writable("/hello"));
        assertEquals(false, writable("/"));
        assertEquals("hello", ok(FileSystemCallback.ReadLink("/link", 100)).get(AnswerKeys.LINK_PATH));
        assertEquals(space, statfs());
        memory.resetCalls();
        refusesEveryChange();
        assertEquals(Set.of(Operation.OPEN, Operation.READ, Operation.RELEASE, Operation.READDIR),
                memory.calls().keySet(), "no change reached the store");
    }
}
