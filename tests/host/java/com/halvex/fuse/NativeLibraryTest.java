package com.halvex.fuse;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.halvex.ChildJvm;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Unpacking the jar's libraries, in JVMs of their own, as separate runs of a host would. */
class NativeLibraryTest {
    private static final Path JAR = Path.of(System.getProperty("tessaline.jar"));

    @TempDir
    Path tmp;

    @TempDir
    Path chosen;

    /**
     * Five runs, one after the other, unpack once into the temporary folder and leave nothing
     * else there; three at once into the folder the property names all load the one folder.
     */
    @Test
    void unpackedOncePerContentReusedAndSafeAtOnce() throws Exception {
        List<Object> firstFolder = null;
        for (int run = 0; run < 5; ++run) {
            assertEquals(0, start("-Djava.io.tmpdir=" + tmp).waitFor(), "run " + run);
            List<Object> folder = identity(onlyFolder(tmp));
            if (firstFolder == null) {
                firstFolder = folder;
            }
            assertEquals(firstFolder, folder, "run " + run + " reused the folder");
        }
        List<Process> atOnce = new ArrayList<>();
        for (int run = 0; run < 3; ++run) {
            atOnce.add(start("-Djava.io.tmpdir=" + tmp, "-D" + NativeLibrary.FOLDER_PROPERTY + "=" + chosen));
        }
        for (Process p : atOnce) {
            assertEquals(0, p.waitFor());
        }
        assertEquals(onlyFolder(tmp).getFileName(), onlyFolder(chosen).getFileName(), "named by content");
        assertEquals(firstFolder, identity(onlyFolder(tmp)), "the temporary folder is not used then");
    }

    /** A temporary folder mounted noexec cannot load what is unpacked there; the property moves it. */
    @Test
    void theFolderPropertyAvoidsANoexecTemporaryFolder() throws Exception {
        assertEquals(0, new ProcessBuilder("mount", "-t", "tmpfs", "-o", "noexec,size=16m", "none", tmp.toString())
                .inheritIO().start().waitFor());
        try {
            String refused = output("-Djava.io.tmpdir=" + tmp);
            assertTrue(refused.contains("noexec cannot load libraries: the system property "
                    + NativeLibrary.FOLDER_PROPERTY + " names another"), refused);
            assertEquals(0, start("-Djava.io.tmpdir=" + tmp, "-D" + NativeLibrary.FOLDER_PROPERTY + "=" + chosen)
                    .waitFor());
        } finally {
            new ProcessBuilder("umount", "-l", tmp.toString()).inheritIO().start().waitFor();
        }
    }

    /** The one entry of `base`: a folder with both libraries. */
    private static Path onlyFolder(Path base) throws IOException {
        try (Stream<Path> entries = Files.list(base)) {
            List<Path> all = entries.collect(Collectors.toList());
            assertEquals(1, all.size(), "entries of " + base + ": " + all);
            Path folder = all.get(0);
            assertTrue(folder.getFileName().toString().startsWith("halvex-libs-"), folder.toString());
            try (Stream<Path> files = Files.list(folder)) {
                assertEquals(List.of("libfolderwatch.so", "libfusebridge.so"),
                        files.map(f -> f.getFileName().toString()).sorted().collect(Collectors.toList()));
            }
            return folder;
        }
    }

    /** What changes when a folder or its files are made again: inodes and modification times. */
    private static List<Object> identity(Path folder) throws IOException {
        List<Object> keys = new ArrayList<>();
        for (Path p : List.of(folder, folder.resolve("libfusebridge.so"), folder.resolve("libfolderwatch.so"))) {
            keys.add(Files.getAttribute(p, "unix:ino"));
            keys.add(Files.getLastModifiedTime(p));
        }
        return keys;
    }

    /** Starts a JVM that loads both libraries; its output goes to ours. */
    private static Process start(String... options) throws IOException {
        return command(options).inheritIO().start();
    }

    /** Runs such a JVM to its end; what it printed. */
    private static String output(String... options) throws Exception {
        Process p = command(options).redirectErrorStream(true).start();
        String text = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(1, p.waitFor(), text);
        return text;
    }

    private static ProcessBuilder command(String... options) {
        return ChildJvm.command(JAR, List.of(options), LoadNatives.class);
    }
}
