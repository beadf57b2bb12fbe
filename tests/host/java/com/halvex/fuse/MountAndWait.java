package com.halvex.fuse;

import com.halvex.filesystem.MemoryStore;
import java.nio.file.Path;

/** A JVM that mounts a memory store at its argument, says "up" and serves until it is killed. */
public final class MountAndWait {
    private MountAndWait() {}

    public static void main(String[] args) throws Exception {
        FuseMount.builder(new MemoryStore()).at(Path.of(args[0])).mount();
        System.out.println("up");
        Thread.sleep(Long.MAX_VALUE);
    }
}
