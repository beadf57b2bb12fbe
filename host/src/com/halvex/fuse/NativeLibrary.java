package com.halvex.fuse;

import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.PathMatcher;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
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
 * <p>The bridge comes in two builds, {@code fusebridge} against libfuse 2 and {@code fusebridge3}
 * against libfuse 3; the one whose libfuse this machine has for the JVM's architecture is loaded,
 * libfuse 2 when it has both. The system property {@code halvex.libfuse} (2 or 3) asks for one.
 * libfuse is looked for where the dynamic loader looks ({@code LD_LIBRARY_PATH}, the folders of
 * {@code /etc/ld.so.conf} and the system's library folders), or in the folders of the system
 * property {@code halvex.libfuse.dirs} (separated by ":") when that is set.
 *
 * <p>The jar's libraries are unpacked once per content: into a folder named by the user and a
 * hash of the libraries, under the folder in the system property {@code halvex.native.dir} (by
 * default the temporary folder). Later runs load the same files; a folder is filled under a
 * private name and renamed into place whole, so JVMs starting at once never see half of one.
 * A JVM holds a shared lock on the folder's {@code .lock} file while it runs; the folders beyond
 * the three used last (one per build of the libraries) are removed once no JVM holds
 * theirs.
 */
public final class NativeLibrary {
    /** Every library a jar may carry, in the order their hash takes them. */
    private static final List<String> BUNDLED = List.of("fusebridge", "fusebridge3", "folderwatch");
    /** The system property naming the folder the jar's libraries are unpacked into (default: java.io.tmpdir). */
    public static final String FOLDER_PROPERTY = "halvex.native.dir";
    /** The system property that asks for one bridge: "2" (libfuse 2) or "3" (libfuse 3). */
    public static final String LIBFUSE_PROPERTY = "halvex.libfuse";
    /** The system property naming more folders, separated by ":", to look for libfuse in. */
    public static final String LIBFUSE_DIRS_PROPERTY = "halvex.libfuse.dirs";

    /** ELF e_machine of the libraries of each architecture folder. */
    private static final Map<String, Integer> ELF_MACHINE = Map.of("x86_64", 62, "i386", 3);

    /** The bridge's builds, in the order of preference, each with the libfuse it needs. */
    private enum Flavour {
        FUSE2("2", "fusebridge", "libfuse.so.2"),
        FUSE3("3", "fusebridge3", "libfuse3.so.3");

        final String version;
        final String library;
        final String libfuse;

        Flavour(String version, String library, String libfuse) {
            this.version = version;
            this.library = library;
            this.libfuse = libfuse;
        }

        String describe() {
            return "libfuse " + version + " (" + libfuse + ")";
        }
    }

    /** How many unpacked folders of this user stay: this JVM's and the others used last. */
    static final int KEPT = 3;
    private static final String LOCK = ".lock";

    private static final Set<String> LOADED = ConcurrentHashMap.newKeySet();
    private static Path unpacked;
    /** The shared lock on {@link #unpacked}, held for the JVM's life: a folder in use stays. */
    private static FileLock inUse;

    private NativeLibrary() {}

    /**
     * Loads one of the libraries once per JVM: from the path in the system property
     * {@code halvex.NAME.path} when it is set, else the jar's own copy for this JVM, else from
     * {@code java.library.path}. For "fusebridge", the bridge of the libfuse the machine has.
     *
     * @param name "fusebridge" or "folderwatch"
     * @throws UnsatisfiedLinkError when the library cannot be found or loaded, with the reason
     */
    public static synchronized void load(String name) {
        if (LOADED.contains(name)) {
            return;
        }
        String explicit = System.getProperty("halvex." + name + ".path");
        if (explicit != null) {
            System.load(explicit);
        } else {
            String library = name.equals("fusebridge") ? bridge() : name;
            if (!loadFromJar(library)) {
                System.loadLibrary(library);
            }
        }
        LOADED.add(name);
    }

    /**
     * The build of the bridge for the libfuse this machine has, before anything is loaded: of the
     * builds there are (in this jar, or on {@code java.library.path} for installed libraries),
     * the first whose libfuse is installed.
     */
    static String bridge() {
        List<Path> dirs = libraryDirs();
        String forced = System.getProperty(LIBFUSE_PROPERTY);
        String jvm = " for this " + System.getProperty("os.arch") + " JVM";
        List<Flavour> asked = new ArrayList<>();
        for (Flavour f : Flavour.values()) {
            if (forced == null || f.version.equals(forced)) {
                asked.add(f);
            }
        }
        if (asked.isEmpty()) {
            throw new UnsatisfiedLinkError("the system property " + LIBFUSE_PROPERTY + " is " + forced + ": 2 or 3");
        }
        List<String> missing = new ArrayList<>();
        for (Flavour f : asked) {
            if (!installed(f.libfuse, dirs)) {
                missing.add(f.describe() + " is not installed" + jvm);
            } else if (!available(f.library)) {
                missing.add(f.describe() + " is installed, but its bridge " + fileName(f.library)
                        + " is neither in this jar nor on java.library.path");
            } else {
                return f.library;
            }
        }
        if (forced != null) {
            throw new UnsatisfiedLinkError(missing.get(0) + " (the system property " + LIBFUSE_PROPERTY + " asks for it)");
        }
        if (missing.stream().allMatch(m -> m.endsWith(" is not installed" + jvm))) {
            throw new UnsatisfiedLinkError("neither " + Flavour.FUSE2.describe() + " nor " + Flavour.FUSE3.describe()
                    + " is installed" + jvm + ": install one (Debian: libfuse2 or libfuse3-3)");
        }
        throw new UnsatisfiedLinkError(String.join("; ", missing));
    }

    /** True when the build `library` can be loaded: this jar has it for the JVM, or java.library.path does. */
    private static boolean available(String library) {
        String folder = archFolder();
        if (folder != null && NativeLibrary.class.getResource("/native/" + folder + "/" + fileName(library)) != null) {
            return true;
        }
        for (String dir : System.getProperty("java.library.path", "").split(":")) {
            if (!dir.isEmpty() && Files.isRegularFile(Path.of(dir, fileName(library)))) {
                return true;
            }
        }
        return false;
    }

    /** True when some folder holds `file` built for the JVM's architecture. */
    private static boolean installed(String file, List<Path> dirs) {
        Integer wanted = archFolder() == null ? null : ELF_MACHINE.get(archFolder());
        for (Path dir : dirs) {
            if (wanted != null && machine(dir.resolve(file)) == wanted) {
                return true;
            }
        }
        return false;
    }

    /** ELF e_machine of a file, -1 for one that is no readable ELF file. */
    private static int machine(Path file) {
        byte[] header = new byte[20];
        try (InputStream in = Files.newInputStream(file)) {
            if (in.readNBytes(header, 0, header.length) != header.length || header[0] != 0x7f || header[1] != 'E'
                    || header[2] != 'L' || header[3] != 'F') {
                return -1;
            }
        } catch (IOException e) {
            return -1;
        }
        return (header[18] & 0xff) | (header[19] & 0xff) << 8;
    }

    /** Where the dynamic loader looks, in its order, or the folders of {@code halvex.libfuse.dirs}. */
    private static List<Path> libraryDirs() {
        List<Path> dirs = new ArrayList<>();
        String chosen = System.getProperty(LIBFUSE_DIRS_PROPERTY);
        if (chosen != null) {
            addDirs(dirs, chosen);
            return dirs;
        }
        addDirs(dirs, System.getenv().getOrDefault("LD_LIBRARY_PATH", ""));
        addConfigured(dirs, Path.of("/etc/ld.so.conf"), 0);
        String triplet = archFolder() + "-linux-gnu";
        addDirs(dirs, "/lib/" + triplet + ":/usr/lib/" + triplet + ":/lib64:/usr/lib64:/lib32:/usr/lib32:/lib:/usr/lib");
        return dirs;
    }

    private static void addDirs(List<Path> dirs, String colonSeparated) {
        for (String dir : colonSeparated.split(":")) {
            if (!dir.isEmpty()) {
                dirs.add(Path.of(dir));
            }
        }
    }

    /** The folders a loader configuration file names, with those of the files it includes. */
    private static void addConfigured(List<Path> dirs, Path config, int depth) {
        List<String> lines;
        try {
            lines = Files.readAllLines(config);
        } catch (IOException e) {
            return;
        }
        for (String line : lines) {
            String entry = line.replaceFirst("#.*", "").trim();
            if (entry.startsWith("include") && depth < 4) {
                Path pattern = config.resolveSibling(entry.substring("include".length()).trim());
                PathMatcher matcher = pattern.getFileSystem().getPathMatcher("glob:" + pattern);
                try (var files = Files.list(pattern.getParent())) {
                    for (Path file : (Iterable<Path>) files.sorted()::iterator) {
                        if (matcher.matches(file)) {
                            addConfigured(dirs, file, depth + 1);
                        }
                    }
                } catch (IOException e) {
                    // a missing folder of included files includes nothing
                }
            } else if (entry.startsWith("/")) {
                dirs.add(Path.of(entry));
            }
        }
    }

    /** The folder inside the jar that holds the libraries for this JVM, or null. */
    static String archFolder() {
        String arch = System.getProperty("os.arch");
        return switch (arch) {
            case "amd64", "x86_64" -> "x86_64";
            case "x86", "i386", "i686" -> "i386";
            default -> null;
        };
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
        String prefix = "halvex-libs-" + uid + "-";
        Path folder = base.resolve(prefix + hash(libraries));
        // A few tries: a JVM removing the folder as this one arrives makes it publish anew.
        FileLock lock = null;
        for (int attempt = 0; lock == null; attempt++) {
            if (attempt == 4) {
                throw new IOException(folder + " keeps being removed by other JVMs");
            }
            if (!Files.isDirectory(folder)) {
                publish(libraries, base, folder);
            }
            lock = lockShared(folder);
        }
        try {
            verify(folder, uid, libraries);
        } catch (IOException e) {
            lock.channel().close();
            throw e;
        }
        inUse = lock;
        prune(base, prefix, folder, uid);
        return folder;
    }

    /**
     * A shared lock on the folder's lock file, or null when the folder was removed meanwhile: a
     * remover marks the lock file (one byte) under its exclusive lock before it takes the folder
     * away, so a JVM that was waiting for the lock sees that its folder is gone.
     */
    private static FileLock lockShared(Path folder) throws IOException {
        Path file = folder.resolve(LOCK);
        FileChannel channel;
        try {
            // CREATE: folders unpacked before there were lock files get one
            channel = FileChannel.open(file, StandardOpenOption.READ, StandardOpenOption.WRITE, StandardOpenOption.CREATE,
                    LinkOption.NOFOLLOW_LINKS);
        } catch (NoSuchFileException e) {
            return null;
        }
        // The time of last use, which orders the folders for pruning. Set before the lock is
        // taken: the JDK sets it through a descriptor of its own, and closing any descriptor of
        // a file drops the process's locks on it.
        Files.setLastModifiedTime(file, FileTime.fromMillis(System.currentTimeMillis()));
        FileLock lock = channel.lock(0, Long.MAX_VALUE, true);
        if (channel.size() != 0) {
            channel.close();
            return null;
        }
        return lock;
    }

    /**
     * Removes this user's unpacked folders beyond the {@value #KEPT} used last, each only while
     * no JVM holds its lock. Pruning is tidying: a folder it cannot remove stays for a later run.
     */
    private static void prune(Path base, String prefix, Path own, int uid) {
        List<Path> others = new ArrayList<>();
        try (var entries = Files.list(base)) {
            for (Path p : (Iterable<Path>) entries::iterator) {
                if (p.getFileName().toString().startsWith(prefix) && !p.equals(own) && ownedFolder(p, uid)) {
                    others.add(p);
                }
            }
        } catch (IOException e) {
            return;
        }
        others.sort(Comparator.comparing(NativeLibrary::lastUse).reversed());
        for (Path folder : others.subList(Math.min(others.size(), KEPT - 1), others.size())) {
            try {
                remove(base, folder);
            } catch (IOException e) {
                // in use, or taken away by another JVM: left alone
            }
        }
    }

    private static boolean ownedFolder(Path p, int uid) {
        try {
            return Files.isDirectory(p, LinkOption.NOFOLLOW_LINKS)
                    && (Integer) Files.getAttribute(p, "unix:uid", LinkOption.NOFOLLOW_LINKS) == uid;
        } catch (IOException e) {
            return false;
        }
    }

    /** When a folder was last loaded from: its lock file's time, or the folder's for one without. */
    private static FileTime lastUse(Path folder) {
        for (Path p : List.of(folder.resolve(LOCK), folder)) {
            try {
                return Files.getLastModifiedTime(p, LinkOption.NOFOLLOW_LINKS);
            } catch (IOException e) {
                // the next candidate
            }
        }
        return FileTime.fromMillis(0);
    }

    /**
     * Removes `folder` if an exclusive lock on its lock file can be had at once: marks the lock
     * file, renames the folder to a private name so that no JVM finds it any more, then deletes it.
     */
    private static void remove(Path base, Path folder) throws IOException {
        Path doomed = base.resolve("." + folder.getFileName() + "-removed-" + ProcessHandle.current().pid());
        try (FileChannel channel = FileChannel.open(folder.resolve(LOCK), StandardOpenOption.READ,
                StandardOpenOption.WRITE, StandardOpenOption.CREATE, LinkOption.NOFOLLOW_LINKS)) {
            FileLock lock = channel.tryLock();
            if (lock == null || channel.size() != 0) {
                return;
            }
            channel.write(ByteBuffer.wrap(new byte[] {1}));
            Files.move(folder, doomed, StandardCopyOption.ATOMIC_MOVE);
        }
        removeFolder(doomed);
    }

    /** Fills a private folder and renames it to `folder`; a folder another JVM renamed first wins. */
    private static void publish(Map<String, byte[]> libraries, Path base, Path folder) throws IOException {
        Path staging = Files.createTempDirectory(base, "." + folder.getFileName() + "-");
        try {
            for (Map.Entry<String, byte[]> library : libraries.entrySet()) {
                Path file = Files.write(staging.resolve(fileName(library.getKey())), library.getValue());
                Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rw-------"));
            }
            Files.createFile(staging.resolve(LOCK));
            Files.move(staging, folder, StandardCopyOption.ATOMIC_MOVE);
        } catch (IOException e) {
            if (!Files.isDirectory(folder)) {
                throw e;
            }
        } finally {
            removeFolder(staging);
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

    /** Deletes a folder of libraries (they hold no folders). */
    private static void removeFolder(Path folder) throws IOException {
        if (Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
            try (var files = Files.list(folder)) {
                for (Path file : (Iterable<Path>) files::iterator) {
                    Files.delete(file);
                }
            }
            Files.delete(folder);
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
