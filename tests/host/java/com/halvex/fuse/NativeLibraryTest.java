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
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;
import java.util.zip.ZipOutputStream;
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

    /**
     * The bridge for the libfuse that the folders of {@code halvex.libfuse.dirs} hold for this
     * JVM's architecture: libfuse 2 when both are there, the one there is, none of them with one
     * line that names both; the other architecture's library does not count; the property
     * {@code halvex.libfuse} asks for one, and fails when it is missing. A build the jar lacks is
     * passed over for the other, and named when it was the one needed.
     */
    @Test
    void theBridgeForTheLibfuseInstalled() throws Exception {
        Path both = libraries("both", LIBFUSE2, LIBFUSE3);
        Path only2 = libraries("only2", LIBFUSE2);
        Path only3 = libraries("only3", LIBFUSE3);
        Path none = libraries("none");
        Path otherArch = libraries("other-arch", LIBFUSE3);
        Files.createSymbolicLink(otherArch.resolve(LIBFUSE2), otherArchitecture(LIBFUSE2));
        Path no2 = jarWithout("libfusebridge.so");
        Path no3 = jarWithout("libfusebridge3.so");
        String jvm = " for this " + System.getProperty("os.arch") + " JVM";
        String neither = "neither libfuse 2 (libfuse.so.2) nor libfuse 3 (libfuse3.so.3) is installed" + jvm;
        record Case(Path jar, Path dirs, String forced, String expected) {}
        List<Case> cases = List.of(
                new Case(JAR, both, null, "loaded libfusebridge.so"),
                new Case(JAR, only2, null, "loaded libfusebridge.so"),
                new Case(JAR, only3, null, "loaded libfusebridge3.so"),
                new Case(JAR, none, null, neither),
                new Case(JAR, otherArch, null, "loaded libfusebridge3.so"),
                new Case(JAR, both, "3", "loaded libfusebridge3.so"),
                new Case(JAR, both, "2", "loaded libfusebridge.so"),
                new Case(JAR, only2, "3", "libfuse 3 (libfuse3.so.3) is not installed" + jvm
                        + " (the system property halvex.libfuse asks for it)"),
                new Case(JAR, both, "4", "the system property halvex.libfuse is 4: 2 or 3"),
                new Case(no2, both, null, "loaded libfusebridge3.so"),
                new Case(no3, both, null, "loaded libfusebridge.so"),
                new Case(no3, only3, null, "libfuse 2 (libfuse.so.2) is not installed" + jvm
                        + "; libfuse 3 (libfuse3.so.3) is installed, but its bridge libfusebridge3.so is neither"
                        + " in this jar nor on java.library.path"));
        for (Case c : cases) {
            List<String> options = new ArrayList<>(List.of("-Djava.io.tmpdir=" + tmp,
                    "-D" + NativeLibrary.LIBFUSE_DIRS_PROPERTY + "=" + c.dirs()));
            if (c.forced() != null) {
                options.add("-D" + NativeLibrary.LIBFUSE_PROPERTY + "=" + c.forced());
            }
            Process p = ChildJvm.command(c.jar(), options, LoadNatives.class).redirectErrorStream(true).start();
            String text = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            int status = p.waitFor();
            assertTrue(text.contains(c.expected()), c + ": " + text);
            assertEquals(c.expected().startsWith("loaded") ? 0 : 1, status, c + ": " + text);
        }
    }

    /** A copy of the jar without this architecture's library `file`. */
    private Path jarWithout(String file) throws IOException {
        Path copy = chosen.resolve("without-" + file + ".jar");
        String left = "native/" + NativeLibrary.archFolder() + "/" + file;
        try (ZipInputStream in = new ZipInputStream(Files.newInputStream(JAR));
                ZipOutputStream out = new ZipOutputStream(Files.newOutputStream(copy))) {
            for (ZipEntry entry; (entry = in.getNextEntry()) != null; ) {
                if (!entry.getName().equals(left)) {
                    out.putNextEntry(new ZipEntry(entry.getName()));
                    in.transferTo(out);
                    out.closeEntry();
                }
            }
        }
        return copy;
    }

    private static final String LIBFUSE2 = "libfuse.so.2";
    private static final String LIBFUSE3 = "libfuse3.so.3";

    /** A folder under the test's folder with links to this architecture's `files`. */
    private Path libraries(String name, String... files) throws IOException {
        Path dir = Files.createDirectories(chosen.resolve(name));
        for (String file : files) {
            Files.createSymbolicLink(dir.resolve(file), Path.of("/usr/lib", triplet(NativeLibrary.archFolder()), file));
        }
        return dir;
    }

    private static Path otherArchitecture(String file) {
        return Path.of("/usr/lib", triplet(NativeLibrary.archFolder().equals("x86_64") ? "i386" : "x86_64"), file);
    }

    private static String triplet(String arch) {
        return arch + "-linux-gnu";
    }

    /** The one entry of `base`: a folder with the jar's libraries (and the lock file of its users). */
    private static Path onlyFolder(Path base) throws IOException {
        try (Stream<Path> entries = Files.list(base)) {
            List<Path> all = entries.collect(Collectors.toList());
            assertEquals(1, all.size(), "entries of " + base + ": " + all);
            Path folder = all.get(0);
            assertTrue(folder.getFileName().toString().startsWith("halvex-libs-"), folder.toString());
            try (Stream<Path> files = Files.list(folder)) {
                assertEquals(List.of(".lock", "libfolderwatch.so", "libfusebridge.so", "libfusebridge3.so"),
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
