package com.halvex.fuse;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Loads the native libraries: from the path in the system property {@code halvex.<name>.path}
 * when set, else from the copy inside this jar that matches the running JVM (x86_64 or 32-bit
 * x86), else from {@code java.library.path}.
 */
public final class NativeLibrary {
    private static final Set<String> LOADED = ConcurrentHashMap.newKeySet();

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
        String resource = "/native/" + folder + "/lib" + name + ".so";
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            if (in == null) {
                return false;
            }
            Path dir = Files.createTempDirectory("halvex-native");
            Path file = dir.resolve("lib" + name + ".so");
            Files.copy(in, file, StandardCopyOption.REPLACE_EXISTING);
            file.toFile().deleteOnExit();
            dir.toFile().deleteOnExit();
            System.load(file.toString());
            return true;
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("cannot unpack " + resource + ": " + e.getMessage());
        }
    }
}
