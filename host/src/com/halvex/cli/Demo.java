package com.halvex.cli;

import com.halvex.filesystem.MemoryStore;
import com.halvex.filesystem.TracingStore;
import com.halvex.folderwatcher.FolderWatchException;
import com.halvex.folderwatcher.FolderWatcher;
import com.halvex.folderwatcher.LinuxFolderWatcher;
import com.halvex.fuse.FuseMount;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.Queue;
import java.util.Set;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.stream.Stream;

/**
 * A guided tour: shell commands run on a mounted memory store, each followed by the host calls
 * it caused, then changes in a watched folder, each followed by the events reported.
 */
final class Demo {
    private static final long SETTLE_MS = 3000;

    /** A command run in the demo's directory, and how many watcher events it should cause. */
    private record Step(String command, int events, String comment) {}

    private static final List<Step> FILE_STEPS = List.of(
            new Step("mkdir docs", 0, "the kernel looks the name up (404), then asks for mkdir"),
            new Step("echo 'Hello from the memory store' > docs/hello.txt", 0, "create, one write; the release follows the close"),
            new Step("ls -l docs", 0, "readdir, then getattr; modes come from type and writable flag"),
            new Step("cat docs/hello.txt", 0, "open, read, release"),
            new Step("mv docs/hello.txt docs/greeting.txt", 0, "one rename call"),
            new Step("ln -s greeting.txt docs/link", 0, "the link's target is stored as text"),
            new Step("readlink docs/link", 0, "and read back"),
            new Step("df -h .", 0, "capacity and free space through statfs"));

    private static final List<Step> WATCH_STEPS = List.of(
            new Step("echo draft > notes.txt", 2, "a file is created, then written"),
            new Step("echo more >> notes.txt", 1, "written again"),
            new Step("mkdir archive", 1, "a directory, now watched too"),
            new Step("mv notes.txt archive/notes-1.txt", 1, "a move inside the folder: one event, both paths"),
            new Step("rm -r archive", 2, "everything goes"));

    private Demo() {}

    static void run(PrintStream out) throws CliError {
        Path mountPoint = temporaryDirectory("tessaline-demo-mount-");
        Path watched = temporaryDirectory("tessaline-demo-watch-");
        try {
            fileTour(out, mountPoint);
            watchTour(out, watched);
            out.println();
            out.println("Done: the mount is gone and the temporary directories are removed.");
        } finally {
            removeTree(mountPoint);
            removeTree(watched);
        }
    }

    private static void fileTour(PrintStream out, Path mountPoint) throws CliError {
        Queue<String> calls = new ConcurrentLinkedQueue<>();
        TracingStore store = new TracingStore(new MemoryStore(64L << 20), calls::add);
        try (Mount mount = Mount.start(mountPoint, store, false, FuseMount.Attach.REQUEST)) {
            out.println("== 1. A memory store mounted at " + mount.mountPoint());
            out.println("Each command runs in that directory. Under it: the calls the host received to serve");
            out.println("it (operation, path, answer, microseconds spent in the store).");
            calls.clear();
            for (Step step : FILE_STEPS) {
                runStep(out, step, mount.mountPoint());
                // release reaches the host after close() has returned: wait for it
                Mount.waitFor(() -> store.openFiles() == 0, SETTLE_MS);
                out.println("  host calls:");
                for (String call; (call = calls.poll()) != null; ) {
                    out.println("    " + call);
                }
            }
            out.println();
            out.println("Unmounting " + mount.mountPoint() + ".");
        }
    }

    private static void watchTour(PrintStream out, Path folder) throws CliError {
        Queue<String> events = new ConcurrentLinkedQueue<>();
        FolderView view;
        try {
            view = new FolderView(folder.toRealPath(), Set.of());
        } catch (IOException e) {
            throw new CliError("cannot read " + folder + ": " + e.getMessage());
        }
        FolderWatcher.setListener(WatchCommand.printer(events::add, EventFormat.TEXT, Map.of(1L, view)));
        if (!LinuxFolderWatcher.init("")) {
            throw new CliError("the folder watcher could not start");
        }
        try {
            try {
                LinuxFolderWatcher.watch(folder, 1);
            } catch (FolderWatchException e) {
                throw new CliError("cannot watch " + e.getMessage());
            }
            out.println();
            out.println("== 2. Watching " + folder + " as folder 1");
            out.println("Each command runs in that folder. Under it: the events reported to the host");
            out.println("(operation, folder id, path inside the folder; a move carries both paths).");
            for (Step step : WATCH_STEPS) {
                runStep(out, step, folder);
                List<String> seen = new ArrayList<>();
                Mount.waitFor(() -> {
                    for (String e; (e = events.poll()) != null; ) {
                        seen.add(e);
                    }
                    return seen.size() >= step.events();
                }, SETTLE_MS);
                out.println("  events:");
                seen.forEach(e -> out.println("    " + e));
            }
        } finally {
            LinuxFolderWatcher.shutdown();
        }
    }

    private static void runStep(PrintStream out, Step step, Path dir) throws CliError {
        out.println();
        out.println("$ " + step.command() + "        # " + step.comment());
        try {
            Process p = new ProcessBuilder("sh", "-c", step.command()).directory(dir.toFile())
                    .redirectErrorStream(true).start();
            String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            int rc = p.waitFor();
            output.lines().forEach(line -> out.println("  " + line));
            if (rc != 0) {
                throw new CliError("demo step failed (exit " + rc + "): " + step.command());
            }
        } catch (IOException e) {
            throw new CliError("cannot run " + step.command() + ": " + e.getMessage());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new CliError("interrupted");
        }
    }

    private static Path temporaryDirectory(String prefix) throws CliError {
        try {
            return Files.createTempDirectory(prefix);
        } catch (IOException e) {
            throw new CliError("cannot create a temporary directory: " + e.getMessage());
        }
    }

    private static void removeTree(Path root) {
        try (Stream<Path> all = Files.walk(root)) {
            all.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        } catch (IOException e) {
            System.err.println("tessaline: could not remove " + root + ": " + e.getMessage());
        }
    }
}
