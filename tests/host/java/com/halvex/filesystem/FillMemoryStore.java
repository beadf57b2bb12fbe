package com.halvex.filesystem;

import static com.halvex.filesystem.Host.error;
import static com.halvex.filesystem.Host.ok;
import static com.halvex.filesystem.Host.status;

import java.util.Map;

/**
 * Fills a memory store until it refuses, in a JVM of its own with a small heap, and then checks
 * that it still serves: run by {@link MemoryStoreTest}. Prints one line of figures; a failed
 * check or an escaped error ends the JVM with a status other than 0.
 *
 * <p>`entries`: a store of the default capacity (half the heap) filled with entries of every
 * kind, names of every width, small files; `data`: a store larger than the heap filled with file
 * data, so that the heap itself runs out inside a request.
 */
public final class FillMemoryStore {
    private static final int PER_DIRECTORY = 1000;

    private FillMemoryStore() {}

    public static void main(String[] args) {
        boolean entries = args[0].equals("entries");
        MemoryStore store = entries ? new MemoryStore() : new MemoryStore(1L << 40);
        Host host = new Host(store);
        int made = 0;
        int refusal;
        while ((refusal = entries ? entry(host, made) : data(host, made)) == -1) {
            ++made;
        }
        long kbLeft = kbLeft(host);
        check(made > 0, "nothing fit");
        // What is there still serves, and deleting makes room for as much again.
        ok(host.call(FileSystemCallback.FS_OP_READDIR, "/d0", null));
        ok(host.getattr(path(made - 1)));
        int freed = Math.min(made, 2 * PER_DIRECTORY);
        for (int i = made - freed; i < made; ++i) {
            ok(host.delete(path(i)));
        }
        check(kbLeft(host) > kbLeft, "deleting freed no space");
        for (int i = made - freed; i < made - freed / 2; ++i) {
            check((entries ? entry(host, i) : data(host, i)) == -1, "no room after deleting, at " + i);
        }
        System.out.println("made " + made + ", then error " + refusal + " with " + kbLeft + " KiB left of "
                + ok(host.call(FileSystemCallback.FS_OP_STATFS, "/", null)).get("size"));
    }

    /** Entry `i`: a file, a directory, a link or a small file, with names of every width. */
    private static int entry(Host host, int i) {
        String dir = "/d" + i / PER_DIRECTORY;
        if (i % PER_DIRECTORY == 0 && status(host.getattr(dir)) == FileSystemCallback.FS_STATUS_NOT_FOUND) {
            int refused = error(host.mkdir(dir));
            if (refused != -1) {
                return refused;
            }
        }
        String path = path(i);
        return switch (i % 4) {
            case 0 -> error(host.call(FileSystemCallback.FS_OP_MKDIR, path, null));
            case 1 -> error(host.symlink(path, "../target/" + "t".repeat(i % 200)));
            default -> {
                Map<String, Object> created = host.call(FileSystemCallback.FS_OP_CREATE, path, null);
                if (error(created) != -1) {
                    yield error(created);
                }
                String handle = (String) created.get("handle");
                int written = i % 4 == 3 ? error(host.write(handle, new byte[i % 300 + 1], 0)) : -1;
                host.release(path, handle);
                yield written;
            }
        };
    }

    /** A file of 1 MiB. */
    private static int data(Host host, int i) {
        String dir = "/d" + i / PER_DIRECTORY;
        if (i % PER_DIRECTORY == 0 && status(host.getattr(dir)) == FileSystemCallback.FS_STATUS_NOT_FOUND) {
            ok(host.mkdir(dir));
        }
        String path = path(i);
        String handle = host.create(path);
        int refused = error(host.write(handle, new byte[1 << 20], 0));
        host.release(path, handle);
        return refused;
    }

    /** Names of up to 120 characters, Latin-1 and wider. */
    private static String path(int i) {
        String name = i % 3 == 0 ? "\u03b1\u00e9" : "n";
        return "/d" + i / PER_DIRECTORY + "/" + i + name.repeat(i % 60);
    }

    private static long kbLeft(Host host) {
        return (Long) ok(host.call(FileSystemCallback.FS_OP_STATFS, "/", null)).get("kbLeft");
    }

    private static void check(boolean holds, String what) {
        if (!holds) {
            throw new AssertionError(what);
        }
    }
}
