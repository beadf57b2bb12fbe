package com.halvex.testing;

import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.MemoryStore;
import com.halvex.fuse.HalvexFUSE;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;

/**
 * Mounts a memory store at args[0] with worker threads that stay attached, uses it from Java so
 * that workers attach, prints "mounted" and ends the VM with the mount still up: args[1] "exit"
 * calls System.exit, "return" returns from main.
 */
public final class ExitWithMountUp {
    private ExitWithMountUp() {}

    public static void main(String[] args) throws Exception {
        System.setProperty("halvex.fuse.attach", "worker");
        System.setProperty("halvex.fuse.bigWrites", "true");
        FileSystemCallback.setStore(new MemoryStore());
        Path dir = Path.of(args[0]);
        if (HalvexFUSE.mount(dir.toString()) != 0) {
            System.exit(2);
        }
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (!Files.readString(Path.of("/proc/self/mounts")).contains(" " + dir + " ")) {
            if (System.nanoTime() > deadline) {
                System.exit(3);
            }
            Thread.sleep(5);
        }
        for (int i = 0; i < 20; ++i) {
            Files.writeString(dir.resolve("f" + i), "data " + i);
        }
        try (Stream<Path> entries = Files.list(dir)) {
            if (entries.count() != 20) {
                System.exit(4);
            }
        }
        System.out.println("mounted");
        if (args[1].equals("exit")) {
            System.exit(0);
        }
    }
}
