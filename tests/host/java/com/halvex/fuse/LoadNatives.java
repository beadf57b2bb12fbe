package com.halvex.fuse;

import java.nio.file.Files;
import java.nio.file.Path;

/**
 * A JVM that loads both native libraries from the jar and ends: run by {@link NativeLibraryTest}.
 * It prints the file name of the bridge that was loaded, as the process's mappings show it.
 */
public final class LoadNatives {
    private LoadNatives() {}

    public static void main(String[] args) throws Exception {
        NativeLibrary.load("fusebridge");
        NativeLibrary.load("folderwatch");
        try (var lines = Files.lines(Path.of("/proc/self/maps"))) {
            lines.map(line -> Path.of(line.substring(line.lastIndexOf(' ') + 1)).getFileName())
                    .filter(name -> name != null && name.toString().startsWith("libfusebridge"))
                    .distinct()
                    .forEach(name -> System.out.println("loaded " + name));
        }
    }
}
