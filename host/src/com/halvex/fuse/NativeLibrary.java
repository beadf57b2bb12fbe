package com.halvex.fuse;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Loads the native libraries: from the path in the system property {@code halvex.<name>.path}
 * when set, else from the copy inside this jar that matches the running JVM (x86_64 or 32-bit
 * x86), else from {@code java.library.path}.
 *
 * <p>The jar's libraries are unpacked once per content: into a folder named by the user and a
 * hash of the libraries, under the folder in the system property {@code halvex.native.dir} (by
 * default the temporary folder). Later runs load the same files; a folder is filled under a
 * private name and renamed into place whole, so JVMs starting at once never see half of one.
 */
public final class NativeLibrary {
    /** Every library a jar may carry, in the order their hash takes them. */
    private static final List<String> BUNDLED = List.of("fusebridge", "folderwatch");
    public static final String FOLDER_PROPERTY = "halvex.native.dir";

    private static final Set<String> LOADED = ConcurrentHashMap.newKeySet();
    private static Path unpacked;

    private NativeLibrary() {}

    public static synchronized void load(String name) {
        if (LOADED.contains(name)) {
            return;
        }
        String explicit = System.getProperty("halvex." + name + ".path");
        if (explicit != null) {
            System.load(explicit);
        } else if (!loadFromJar(name)) {
            System.loadLibrary(name);
        }
        LOADED.add(name);
    }

    /** The folder inside the jar that holds the libraries for this JVM, or null. */
    static String archFolder() {
        String arch = System.getProperty("os.arch");
        switch (arch) {
            case "amd64":
            case "x86_64":
                return "x86_64";
            case "x86":
            case "i386":
            case "i686":
                return "i386";
            default:
                return null;
        }
    }

    private static boolean loadFromJar(String name) {
        String folder = archFolder();
        if (folder == null) {
            return false;
        }
        try {
            Map<String, byte[]> libraries = bundled(folder);
            if (!libraries.containsKey(name)) {
                return false;
            }
            if (unpacked == null) {
                unpacked = unpack(libraries);
            }
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("cannot unpack the native libraries: " + e.getMessage());
        }
        Path file = unpacked.resolve(fileName(name));
        try {
            System.load(file.toString());
        } catch (UnsatisfiedLinkError e) {
            throw new UnsatisfiedLinkError(e.getMessage() + " (a folder mounted noexec cannot load libraries:"
                    + " the system property " + FOLDER_PROPERTY + " names another)");
        }
        return true;
    }

    /** The libraries that this jar carries for `folder`, by name. */
    private static Map<String, byte[]> bundled(String folder) throws IOException {
        Map<String, byte[]> libraries = new LinkedHashMap<>();
        for (String name : BUNDLED) {
            try (InputStream in = NativeLibrary.class.getResourceAsStream("/native/" + folder + "/" + fileName(name))) {
                if (in != null) {
                    libraries.put(name, in.readAllBytes());
                }
            }
        }
        return libraries;
    }

    /** The folder holding exactly `libraries`: found from an earlier run, or made now. */
    private static Path unpack(Map<String, byte[]> libraries) throws IOException {
        Path base = Path.of(System.getProperty(FOLDER_PROPERTY, System.getProperty("java.io.tmpdir")));
        Files.createDirectories(base);
        int uid = (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid");
        String name = "halvex-libs-" + uid + "-" + hash(libraries);
        Path folder = base.resolve(name);
        if (!Files.isDirectory(folder)) {
            publish(libraries, base, folder);
        }
        verify(folder, uid, libraries);
        return folder;
    }

    /** Fills a private folder and renames it to `folder`; a folder another JVM renamed first wins. */
    private static void publish(Map<String, byte[]> libraries, Path base, Path folder) throws IOException {
        Path staging = Files.createTempDirectory(base, "." + folder.getFileName() + "-");
        try {
            for (Map.Entry<String, byte[]> library : libraries.entrySet()) {
                Path file = Files.write(staging.resolve(fileName(library.getKey())), library.getValue());
                Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rw-------"));
            }
            Files.move(staging, folder, StandardCopyOption.ATOMIC_MOVE);
        } catch (IOException e) {
            if (!Files.isDirectory(folder)) {
                throw e;
            }
        } finally {
            removeStaging(staging);
        }
    }

    /**
     * Refuses a folder that someone else could have changed, or that holds other bytes: what is
     * loaded from it runs inside this JVM.
     */
    private static void verify(Path folder, int uid, Map<String, byte[]> libraries) throws IOException {
        for (String name : libraries.keySet()) {
            Path file = folder.resolve(fileName(name));
            for (Path p : List.of(folder, file)) {
                // the entries themselves: a link in their place could be turned elsewhere later
                Set<PosixFilePermission> mode = Files.getPosixFilePermissions(p, LinkOption.NOFOLLOW_LINKS);
                if ((Integer) Files.getAttribute(p, "unix:uid", LinkOption.NOFOLLOW_LINKS) != uid
                        || mode.contains(PosixFilePermission.GROUP_WRITE)
                        || mode.contains(PosixFilePermission.OTHERS_WRITE)) {
                    throw new IOException(p + " belongs to another user or is writable by others");
                }
            }
            if (!Arrays.equals(Files.readAllBytes(file), libraries.get(name))) {
                throw new IOException(file + " differs from the library in the jar: remove " + folder);
            }
        }
    }

    private static void removeStaging(Path staging) throws IOException {
        if (Files.isDirectory(staging)) {
            try (var files = Files.list(staging)) {
                for (Path file : (Iterable<Path>) files::iterator) {
                    Files.delete(file);
                }
            }
            Files.delete(staging);
        }
    }

    private static String hash(Map<String, byte[]> libraries) {
        try {
            MessageDigest digest = MessageDigest.getInstance("SHA-256");
            for (Map.Entry<String, byte[]> library : libraries.entrySet()) {
                String header = library.getKey() + "\0" + library.getValue().length + "\0";
                digest.update(header.getBytes(StandardCharsets.US_ASCII));
                digest.update(library.getValue());
            }
            return HexFormat.of().formatHex(digest.digest(), 0, 8);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every JVM has SHA-256", e);
        }
    }

    private static String fileName(String name) {
        return "lib" + name + ".so";
    }
}
