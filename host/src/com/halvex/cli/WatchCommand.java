package com.halvex.cli;

import com.halvex.filesystem.Quoting;
import com.halvex.folderwatcher.FolderListener;
import com.halvex.folderwatcher.FolderWatcher;
import com.halvex.folderwatcher.LinuxFolderWatcher;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.function.Consumer;

/** `tessaline watch`: registers each directory (ids 1, 2, ...) and prints every event until Ctrl-C. */
final class WatchCommand {
    static final Options OPTIONS = new Options("watch", "DIR...",
            "Watches each DIR recursively, as folder 1, 2, ... in the order given, and prints one line\n"
            + "per event until Ctrl-C.");

    private WatchCommand() {}

    static void run(List<String> args) throws CliError {
        Options.Parsed parsed = OPTIONS.parse(args);
        if (parsed.helpAsked()) {
            System.out.print(OPTIONS.help());
            return;
        }
        if (parsed.operands().isEmpty()) {
            throw OPTIONS.usage("watch needs at least one directory");
        }
        List<Path> roots = new ArrayList<>();
        List<Path> realRoots = new ArrayList<>();
        for (String dir : parsed.operands()) {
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
