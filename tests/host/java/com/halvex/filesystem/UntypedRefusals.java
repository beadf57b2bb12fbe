package com.halvex.filesystem;

import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;

/**
 * Refusals that java.nio gives no exception type for, one "case: error" line each, then the
 * system's message for one of them: run by {@link UntypedRefusalsTest} in JVMs of their own,
 * under the locale it chooses.
 */
public final class UntypedRefusals {
    private UntypedRefusals() {}

    /** `args`: a small writable file store, a read-only one. */
    public static void main(String[] args) throws Exception {
        Host small = new Host(new DirectoryStore(Path.of(args[0])));
        Host readOnly = new Host(new DirectoryStore(Path.of(args[1])));
        small.mkdir("/d");
        small.mkdir("/d/sub");
        small.mkdir("/e");
        small.file("/e/x", "x");
        small.file("/f", "f");
        print("a file renamed onto a directory", small.rename("/f", "/d"));
        print("a directory renamed onto a full one", small.rename("/d", "/e"));
        print("a directory created as a file", small.call(FileSystemCallback.FS_OP_CREATE, "/d", null));
        print("mkdir on a read-only store", readOnly.mkdir("/n"));
        print("a write beyond the free space", small.write(small.create("/big"), new byte[4 << 20], 0));
        try {
            Files.createLink(Path.of(args[0], "hard-link"), Path.of(args[0], "d"));
        } catch (FileSystemException e) {
            System.out.println("the system's words: " + e.getReason());  // EPERM: no link to a directory
        }
    }

    private static void print(String what, Map<String, Object> answer) {
        System.out.println(what + ": " + Host.error(answer));
    }
}
