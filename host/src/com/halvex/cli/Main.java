package com.halvex.cli;

import com.halvex.filesystem.DirectoryStore;
import com.halvex.filesystem.HostStore;
import com.halvex.filesystem.MemoryStore;
import com.halvex.filesystem.Quoting;
import com.halvex.filesystem.TracingStore;
import com.halvex.folderwatcher.FolderListener;
import com.halvex.folderwatcher.FolderWatcher;
import com.halvex.folderwatcher.LinuxFolderWatcher;
import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.function.Consumer;

/** The command line: mount a store, watch folders, or take the demo tour. */
public final class Main {
    static final String USAGE = String.join("\n",
            "usage: tessaline mount MOUNTPOINT [--store memory | --store DIR] [--trace] [--force]",
            "                       [--attach worker | --attach request]",
            "       tessaline watch DIR...",
            "       tessaline demo",
            "       tessaline --version");

    private Main() {}

    public static void main(String[] args) {
        try {
            run(args);
            System.exit(0);  // without waiting for threads the bridge may still have attached
        } catch (CliError e) {
            System.err.println("tessaline: " + e.getMessage());
            System.exit(e.exitCode);
        } catch (LinkageError e) {  // the jar has no libraries for this JVM, or they do not load
            System.err.println("tessaline: cannot load the native libraries for "
                    + System.getProperty("os.arch") + ": " + e.getMessage());
            System.exit(1);
        }
    }

    private static void run(String[] args) throws CliError {
        if (args.length == 0) {
            throw new CliError("no command given\n" + USAGE, 2);
        }
        List<String> rest = Arrays.asList(args).subList(1, args.length);
        switch (args[0]) {
            case "mount" -> mount(rest);
            case "watch" -> watch(rest);
            case "demo" -> {
                if (!rest.isEmpty()) {
                    throw new CliError("demo takes no argument\n" + USAGE, 2);
                }
                Demo.run(System.out);
            }
            case "help", "--help", "-h" -> System.out.println(USAGE);
            case "--version" -> System.out.println("tessaline " + version());
            default -> throw new CliError("unknown command " + args[0] + "\n" + USAGE, 2);
        }
    }

    /** The version the jar's manifest names, or "unknown" for classes run outside the jar. */
    private static String version() {
        String version = Main.class.getPackage().getImplementationVersion();
        return version != null ? version : "unknown";
    }

    /**
     * Mounts, serves until Ctrl-C, SIGTERM or an unmount from outside and then until the files
     * still open are closed, and unmounts.
     */
    private static void mount(List<String> args) throws CliError {
        String mountPoint = null;
        String storeName = "memory";
        boolean trace = false;
        boolean force = false;
        Mount.Attach attach = Mount.Attach.WORKER;
        for (int i = 0; i < args.size(); ++i) {
            String arg = args.get(i);
            if (arg.equals("--trace")) {
                trace = true;
            } else if (arg.equals("--force")) {
                force = true;
            } else if (arg.equals("--store")) {
                if (i + 1 == args.size()) {
                    throw new CliError("--store needs a value: memory or a directory", 2);
                }
                storeName = args.get(++i);
            } else if (arg.equals("--attach")) {
                attach = Mount.Attach.named(i + 1 < args.size() ? args.get(++i) : null);
            } else if (arg.startsWith("--") || mountPoint != null) {
                throw new CliError("unexpected argument " + arg + "\n" + USAGE, 2);
            } else {
                mountPoint = arg;
            }
        }
        if (mountPoint == null) {
            throw new CliError("mount needs a mount point\n" + USAGE, 2);
        }
        HostStore store = store(storeName);
        if (store instanceof DirectoryStore directory) {
            refuseNesting(Path.of(mountPoint), directory.root());
        }
        if (trace) {
            store = new TracingStore(store, System.out::println);
        }
        OpenFiles files = new OpenFiles(store);
        // before the mount, so that a stop asked for while it comes up takes it down once it is up
        StopSignals stops = StopSignals.install(() -> {
            System.err.println("tessaline: stopped at once: " + count(files.count(), "open file") + " cut off");
            System.exit(1);
        });
        Mount mount = Mount.start(Path.of(mountPoint), files, force, attach);
        System.err.println("tessaline: serving the " + describe(storeName) + " at " + mount.mountPoint()
                + "; Ctrl-C unmounts");
        serve(mount, files, stops);
    }

    /**
     * Serves until a stop is asked for or the mount is unmounted from outside, then serves the
     * files still open until they are closed, so that a stop never cuts a writer off.
     */
    private static void serve(Mount mount, OpenFiles files, StopSignals stops) {
        boolean detached = mount.awaitStop(stops::asked);
        stops.ask();  // from here on, a signal stops at once
        String gone = detached ? "detached " + mount.mountPoint() : mount.mountPoint() + " was unmounted from outside";
        int open = files.count();
        if (open > 0 && Mount.bridgeServes()) {
            System.err.println("tessaline: " + gone + ": serving " + count(open, "open file") + " until "
                    + (open == 1 ? "it is" : "they are") + " closed; Ctrl-C or SIGTERM stops at once");
            Mount.awaitClosed(files::count);
        } else if (!detached) {
            System.err.println("tessaline: " + gone);
        }
        if (detached) {
            System.err.println("tessaline: unmounted " + mount.mountPoint());
        }
    }

    private static String count(int n, String what) {
        return n + " " + what + (n == 1 ? "" : "s");
    }

    private static HostStore store(String name) throws CliError {
        if (name.equals("memory")) {
            return new MemoryStore();
        }
        Path dir = Places.directory("store directory", Path.of(name));
        try {
            return TimeLimit.within("store directory", dir, () -> new DirectoryStore(dir));
        } catch (IOException e) {
            throw new CliError("cannot serve " + dir + ": " + Places.reason(e));
        }
    }

    /** A mount inside the directory it serves would serve itself, without end. */
    private static void refuseNesting(Path mountPoint, Path served) throws CliError {
        Path absolute = mountPoint.toAbsolutePath().normalize();
        Path where;
        try {
            where = TimeLimit.within("mount point", absolute, absolute::toRealPath);
        } catch (IOException e) {
            return;  // the mount checks report a missing mount point
        }
        if (where.startsWith(served)) {
            throw new CliError("mount point " + where + " lies inside the served directory " + served);
        }
    }

    private static String describe(String storeName) {
        return storeName.equals("memory") ? "memory store" : "directory " + Path.of(storeName).toAbsolutePath();
    }

    /** Registers each directory (ids 1, 2, ...) and prints every event until Ctrl-C. */
    private static void watch(List<String> dirs) throws CliError {
        if (dirs.isEmpty()) {
            throw new CliError("watch needs at least one directory\n" + USAGE, 2);
        }
        List<Path> roots = new ArrayList<>();
        List<Path> realRoots = new ArrayList<>();
        for (String dir : dirs) {
            Path root = Places.directory("watched folder", Path.of(dir));
            MountTable.refuseSilentMountsBelow("watched folder", root);
            Path real = Places.realPath("watched folder", root);
            int earlier = realRoots.indexOf(real);
            if (earlier >= 0) {  // the watcher would take one of the two, and one id would never be reported
                throw new CliError("watched folder " + root + " is " + (real.equals(root) ? "" : real + ", ")
                        + "given already as folder " + (earlier + 1), 2);
            }
            roots.add(root);
            realRoots.add(real);
        }
        BufferedLines lines = BufferedLines.standardOutput();
        FolderWatcher.setListener(printer(lines));
        if (!LinuxFolderWatcher.init("")) {
            throw new CliError("the folder watcher could not start");
        }
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            LinuxFolderWatcher.shutdown();
            lines.flush();
        }));
        for (int i = 0; i < roots.size(); ++i) {
            if (!LinuxFolderWatcher.addFolder(roots.get(i).toString(), i + 1)) {
                throw new CliError("cannot watch " + roots.get(i));
            }
            System.err.println("tessaline: watching " + roots.get(i) + " as folder " + (i + 1));
        }
        System.err.println("tessaline: Ctrl-C stops");
        try {
            new CountDownLatch(1).await();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** The name `tessaline watch` prints for an event code of FolderWatcher. */
    static String eventName(int operation) {
        return switch (operation) {
            case FolderWatcher.WATCH_OP_CREATE -> "create";
            case FolderWatcher.WATCH_OP_DELETE -> "delete";
            case FolderWatcher.WATCH_OP_MODIFY -> "modify";
            case FolderWatcher.WATCH_OP_MOVE -> "move";
            default -> "op " + operation;
        };
    }

    /**
     * Prints one line per event: operation, folder id, quoted path and, for a move, the quoted new
     * path (see {@link Quoting}).
     */
    static FolderListener printer(Consumer<String> out) {
        return new FolderListener() {
            @Override
            public void onEvent(int operation, long folderId, String path, String newPath) {
                String to = operation != FolderWatcher.WATCH_OP_MOVE ? ""
                        : " -> " + (newPath == null ? "(outside the folder)" : Quoting.quote(newPath));
                out.accept(String.format("%-8s %d %s%s", eventName(operation), folderId, Quoting.quote(path), to));
            }

            @Override
            public void onForceScan(long folderId) {
                out.accept(String.format("%-8s %d", "forcescan", folderId));
            }

            @Override
            public void onForceScanPath(long folderId, String path) {
                out.accept(String.format("%-8s %d %s", "forcescan", folderId, Quoting.quote(path)));
            }
        };
    }
}
