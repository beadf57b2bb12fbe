package com.halvex.cli;

import com.halvex.folderwatcher.EventKind;
import com.halvex.folderwatcher.FolderListener;
import com.halvex.folderwatcher.FolderWatchException;
import com.halvex.folderwatcher.FolderWatcher;
import com.halvex.folderwatcher.LinuxFolderWatcher;
import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.function.Consumer;

/**
 * `tessaline watch`: registers each directory (ids 1, 2, ...) and prints every change until
 * Ctrl-C, checked against a view of each folder ({@link FolderView}) so that the output tells one
 * consistent story in one form.
 */
final class WatchCommand {
    static final Options OPTIONS = new Options("watch", "DIR...",
            "Watches each DIR recursively, as folder 1, 2, ... in the order given, and prints one line "
            + "per change until Ctrl-C or SIGTERM: the event, the folder's id and the path inside the "
            + "folder (\"/a/b\"; the root is \"/\"):\n"
            + "  create N PATH       PATH came to be, or was moved in from outside\n"
            + "  modify N PATH       the file PATH was written\n"
            + "  delete N PATH       PATH went, or was moved out, with all below it\n"
            + "  move N PATH -> NEW  PATH and all below it are now at NEW\n"
            + "  forcescan N [PATH]  the folder (or PATH in it) is rescanned; the changes found\n"
            + "                      follow as deletes, then creates\n"
            + "\n"
            + "A directory created or moved in is scanned, and what it holds is printed as creations, "
            + "parents before children. Each path is printed created once, before anything else is "
            + "said of it or below it. Paths are quoted as ls --quoting-style=c quotes names.\n"
            + "\n"
            + "With --format json each line is an object, {\"event\":\"create\",\"folder\":1,\"path\":\"/a\"}, "
            + "a move with \"from\" and \"to\" in place of \"path\", a forcescan of the whole folder "
            + "without \"path\". Its strings are ASCII; a byte of a name that is not UTF-8 is \\udc80 "
            + "plus the byte (\\udcff for 0xff), so Python's os.fsencode gives the name's bytes back.")
            .value("--format", "text|json", "text (the default) or json lines", "text", "json");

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
        EventFormat format = EventFormat.named(parsed.value("--format", "text"));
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
        Map<Long, FolderView> views = new ConcurrentHashMap<>();
        for (int i = 0; i < roots.size(); ++i) {
            views.put(i + 1L, view(roots.get(i), realRoots, i));
        }
        BufferedLines lines = BufferedLines.standardOutput();
        FolderWatcher.setListener(printer(lines, format, views));
        if (!LinuxFolderWatcher.init("")) {
            throw new CliError("the folder watcher could not start");
        }
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            LinuxFolderWatcher.shutdown();
            lines.flush();
        }));
        for (int i = 0; i < roots.size(); ++i) {
            try {
                LinuxFolderWatcher.watch(roots.get(i), i + 1);
            } catch (FolderWatchException e) {
                throw new CliError("cannot watch " + e.getMessage());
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

    /** The view of folder `index`, without the other folders' roots that lie inside it. */
    private static FolderView view(Path root, List<Path> realRoots, int index) throws CliError {
        Path real = realRoots.get(index);
        Set<String> inner = new HashSet<>();
        for (Path other : realRoots) {
            if (!other.equals(real) && other.startsWith(real)) {
                inner.add("/" + real.relativize(other));
            }
        }
        try {
            return new FolderView(real, inner);
        } catch (IOException e) {
            throw new CliError("cannot read watched folder " + root + ": " + Places.reason(e));
        }
    }

    /**
     * Prints, in `format`, the changes each report makes to the view of its folder in `views`; a
     * folder with no view is not printed.
     */
    static FolderListener printer(Consumer<String> out, EventFormat format, Map<Long, FolderView> views) {
        return new FolderListener() {
            @Override
            public void onEvent(EventKind kind, long folderId, String path, String newPath) {
                FolderView view = views.get(folderId);
                if (view == null) {
                    return;
                }
                Consumer<FolderView.Change> print = change -> out.accept(format.line(folderId, change));
                switch (kind) {
                    case CREATE -> view.created(path, print);
                    case DELETE -> view.deleted(path, print);
                    case MODIFY -> view.modified(path, print);
                    case MOVE -> view.moved(path, newPath, print);
                }
            }

            @Override
            public void onForceScan(long folderId) {
                rescan(folderId, null);
            }

            @Override
            public void onForceScanPath(long folderId, String path) {
                rescan(folderId, path);
            }

            private void rescan(long folderId, String path) {
                FolderView view = views.get(folderId);
                if (view != null) {
                    view.rescan(path, change -> out.accept(format.line(folderId, change)));
                }
            }
        };
    }
}
