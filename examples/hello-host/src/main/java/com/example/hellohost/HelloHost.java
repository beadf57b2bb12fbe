package com.example.hellohost;

import com.halvex.filesystem.Attributes;
import com.halvex.filesystem.EntryType;
import com.halvex.filesystem.ReadOnlyStore;
import com.halvex.filesystem.StoreException;
import com.halvex.folderwatcher.EventKind;
import com.halvex.folderwatcher.FolderListener;
import com.halvex.folderwatcher.FolderWatchException;
import com.halvex.folderwatcher.FolderWatcher;
import com.halvex.folderwatcher.LinuxFolderWatcher;
import com.halvex.fuse.FuseMount;
import com.halvex.fuse.MountException;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * A small host: a read-only store of two files, a mount that is refused, two mounts of the store
 * closed one after the other, and a watched folder. Everything happens in a temporary directory
 * (or in the directory given as the only argument), which is removed at the end.
 */
public final class HelloHost {
    private HelloHost() {}

    /** Two files in a read-only tree: {@code /hello.txt} and {@code /docs/readme.txt}. */
    static final class HelloStore extends ReadOnlyStore {
        private final Map<String, byte[]> files = Map.of(
                "/hello.txt", "hello from the store\n".getBytes(StandardCharsets.UTF_8),
                "/docs/readme.txt", "served by HelloStore\n".getBytes(StandardCharsets.UTF_8));
        private final Map<String, List<String>> directories = Map.of(
                "/", List.of("hello.txt", "docs"),
                "/docs", List.of("readme.txt"));
        private final long started = System.currentTimeMillis();

        @Override
        protected Attributes getattr(String path) {
            if (directories.containsKey(path)) {
                return new Attributes(EntryType.DIRECTORY, false, started, started, started, 0);
            }
            return new Attributes(EntryType.FILE, false, started, started, started, file(path).length);
        }

        @Override
        protected List<String> readdir(String path) {
            List<String> names = directories.get(path);
            if (names == null) {
                throw StoreException.notFound(path);
            }
            return names;
        }

        @Override
        protected String open(String path) {
            file(path);
            return path;  // the handle: nothing is kept per opening
        }

        @Override
        protected int read(String handle, byte[] buffer, int size, long offset) {
            byte[] data = file(handle);
            int n = (int) Math.max(0, Math.min(size, data.length - offset));
            System.arraycopy(data, (int) Math.min(offset, data.length), buffer, 0, n);
            return n;
        }

        private byte[] file(String path) {
            byte[] data = files.get(path);
            if (data == null) {
                throw StoreException.notFound(path);
            }
            return data;
        }
    }

    public static void main(String[] args) throws IOException, InterruptedException {
        Path work = args.length > 0 ? Path.of(args[0]) : Files.createTempDirectory("hello-host");
        try {
            HelloStore store = new HelloStore();
            refusedMount(store, work);
            twoMounts(store, work);
            watchFolder(work);
        } finally {
            removeTree(work);
        }
    }

    /** A mount point with an entry in it is refused before anything is mounted. */
    static void refusedMount(HelloStore store, Path work) throws IOException {
        Path occupied = Files.createDirectories(work.resolve("occupied"));
        Files.writeString(occupied.resolve("file"), "in the way\n");
        try {
            FuseMount.builder(store).at(occupied).mount().close();
            throw new IllegalStateException("mounted on a directory that is not empty");
        } catch (MountException e) {
            System.out.println("refused: " + e.reason() + ": " + e.getMessage());
        }
    }

    /** Two mounts of one store; closing the second leaves the first mounted. */
    static void twoMounts(HelloStore store, Path work) throws IOException {
        Path first = Files.createDirectories(work.resolve("first"));
        Path second = Files.createDirectories(work.resolve("second"));
        try (FuseMount one = FuseMount.builder(store).at(first).readOnly(true).fsName("hello-one").mount()) {
            try (FuseMount two = FuseMount.builder(store).at(second).attach(FuseMount.Attach.WORKER)
                    .bigWrites(true).readOnly(true).fsName("hello-two").mount()) {
                System.out.println("mounted: " + one.mountPoint() + " and " + two.mountPoint());
                System.out.print("read " + two.mountPoint() + "/hello.txt: "
                        + Files.readString(two.mountPoint().resolve("hello.txt")));
                printMountTable(work);
            }
            System.out.println("closed " + second + "; " + first + " mounted: " + one.mounted());
            printMountTable(work);
            System.out.print("read " + one.mountPoint() + "/docs/readme.txt: "
                    + Files.readString(one.mountPoint().resolve("docs/readme.txt")));
        }
        System.out.println("closed " + first);
        printMountTable(work);
    }

    /** The kernel's mount table, the lines of the mounts below {@code work}. */
    static void printMountTable(Path work) throws IOException {
        String below = work.toRealPath() + "/";
        try (Stream<String> lines = Files.lines(Path.of("/proc/self/mounts"))) {
            System.out.println("  mount table: " + lines.filter(line -> line.split(" ")[1].startsWith(below))
                    .map(line -> line.split(" ")[0] + " on " + line.split(" ")[1]).toList());
        }
    }

    /** Watches a folder while a file is made, written, renamed and deleted in it. */
    static void watchFolder(Path work) throws IOException, InterruptedException {
        Path folder = Files.createDirectories(work.resolve("watched"));
        BlockingQueue<String> events = new LinkedBlockingQueue<>();
        FolderWatcher.setListener(new FolderListener() {
            @Override
            public void onEvent(EventKind kind, long folderId, String path, String newPath) {
                events.add(kind + " " + folderId + " " + path + (newPath == null ? "" : " -> " + newPath));
            }

            @Override
            public void onForceScan(long folderId) {
                events.add("RESCAN " + folderId);
            }
        });
        LinuxFolderWatcher.init(null);
        try {
            try {
                LinuxFolderWatcher.watch(work.resolve("missing"), 2);
            } catch (FolderWatchException e) {
                System.out.println("not watched: " + e.reason() + ": " + e.getMessage());
            }
            LinuxFolderWatcher.watch(folder, 1);
            Files.writeString(folder.resolve("note.txt"), "first line\n");
            Files.move(folder.resolve("note.txt"), folder.resolve("kept.txt"));
            Files.delete(folder.resolve("kept.txt"));
            for (String event; (event = events.poll(5, TimeUnit.SECONDS)) != null; ) {
                System.out.println("event: " + event);
                if (event.startsWith(EventKind.DELETE.name())) {
                    break;
                }
            }
            LinuxFolderWatcher.unwatch(1);
        } finally {
            LinuxFolderWatcher.shutdown();
        }
    }

    private static void removeTree(Path root) throws IOException {
        try (Stream<Path> paths = Files.walk(root)) {
            for (Path path : paths.sorted(Comparator.reverseOrder()).toList()) {
                Files.delete(path);
            }
        }
    }
}
