package com.halvex.testing;

import com.halvex.folderwatcher.FolderListener;
import com.halvex.folderwatcher.FolderWatcher;
import java.io.IOException;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.NavigableMap;
import java.util.Set;
import java.util.TreeMap;

/**
 * A host that keeps its own copy of each registered folder from the reports alone, the way a
 * sync client or an index would: CREATE adds the entry with its kind from disk and scans a
 * created directory, MOVE takes both of its paths from disk as they stand now, DELETE and a
 * move with no new path remove the subtree, ForceScan rescans the whole folder and the narrow
 * request only the subtree it names (with {@code setNarrow(false)}, the whole folder too).
 * Entries are relative paths ("/a/b") mapped to 'd' or 'f'.
 */
public final class ModelFolderListener implements FolderListener {
    private static volatile ModelFolderListener current;

    private final Map<Long, Path> roots = new HashMap<>();
    private final Map<Long, NavigableMap<String, Character>> models = new HashMap<>();
    private final Set<String> created = new HashSet<>();
    private final List<String> log = new ArrayList<>();
    private long reports;
    private long scans;
    private long walked;
    private boolean narrow = true;
    private int stallEvery;
    private int stallMillis;

    /** Installs a fresh model as the watcher's listener. */
    public static void install() {
        current = new ModelFolderListener();
        FolderWatcher.setListener(current);
    }

    /** Every `every`-th report (0: none) keeps the watcher's thread for `millis`. */
    public static void setStall(int every, int millis) {
        synchronized (current) {
            current.stallEvery = every;
            current.stallMillis = millis;
        }
    }

    /** Whether the narrow rescan request rescans only its subtree, or the whole folder. */
    public static void setNarrow(boolean on) {
        synchronized (current) {
            current.narrow = on;
        }
    }

    /** Starts a model of the folder `id` from what is on disk under `root` now. */
    public static void track(long id, String root) {
        ModelFolderListener m = current;
        synchronized (m) {
            m.created.clear();
            m.log.clear();
            m.roots.put(id, Paths.get(root));
            m.models.put(id, scan(Paths.get(root)));
        }
    }

    /** Reports and rescan requests received so far. */
    public static long reports() {
        synchronized (current) {
            return current.reports;
        }
    }

    public static long scans() {
        synchronized (current) {
            return current.scans;
        }
    }

    /** Entries that the rescans found on disk, both forms together. */
    public static long walked() {
        synchronized (current) {
            return current.walked;
        }
    }

    /** Waits until a CREATE of `path` in folder `id` was received; false when the time ran out. */
    public static boolean awaitCreate(long id, String path, long timeoutMillis)
            throws InterruptedException {
        ModelFolderListener m = current;
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        synchronized (m) {
            while (!m.created.contains(id + " " + path)) {
                long left = (deadline - System.nanoTime()) / 1_000_000L;
                if (left <= 0) {
                    return false;
                }
                m.wait(left);
            }
            return true;
        }
    }

    /** How the model of folder `id` differs from the disk now; empty when they are equal. */
    public static String diff(long id) {
        ModelFolderListener m = current;
        synchronized (m) {
            NavigableMap<String, Character> disk = scan(m.roots.get(id));
            NavigableMap<String, Character> model = m.models.get(id);
            List<String> out = new ArrayList<>();
            for (Map.Entry<String, Character> e : disk.entrySet()) {
                Character kind = model.get(e.getKey());
                if (!e.getValue().equals(kind)) {
                    out.add("on disk " + e.getValue() + " " + e.getKey() + ", model " + kind);
                }
            }
            for (String key : model.keySet()) {
                if (!disk.containsKey(key)) {
                    out.add("only in model " + model.get(key) + " " + key);
                }
            }
            if (out.isEmpty()) {
                return "";
            }
            String first = out.get(0).replaceAll("^.* (/[^ ,]*).*$", "$1");
            StringBuilder text = new StringBuilder(String.join("\n", out.subList(0, Math.min(20, out.size()))));
            text.append("\n").append(out.size()).append(" in all; reports to folder ").append(id)
                    .append(" since its last rescan about ").append(first).append(" or above or below it:");
            int since = m.log.lastIndexOf("SCAN " + id) + 1;
            for (String line : m.log.subList(since, m.log.size())) {
                if (touches(line, id, first)) {
                    text.append("\n  ").append(line);
                }
            }
            return text.toString();
        }
    }

    /** Whether a logged report to folder `id` names `path`, a directory above it or an entry below. */
    private static boolean touches(String line, long id, String path) {
        String[] words = line.split(" ");
        if (!words[1].equals(Long.toString(id))) {
            return false;
        }
        for (int i = 2; i < words.length; ++i) {
            String named = strip(words[i]);
            if (named.equals(path) || path.startsWith(named + "/") || named.startsWith(path + "/")) {
                return true;
            }
        }
        return false;
    }

    private static NavigableMap<String, Character> scan(Path root) {
        NavigableMap<String, Character> found = new TreeMap<>();
        addTree(root, "", found);
        return found;
    }

    /** Adds what stands at `rel` under `root` now, with everything below a directory. */
    private static void addTree(Path root, String rel, NavigableMap<String, Character> into) {
        Path start = rel.isEmpty() ? root : root.resolve(rel.substring(1));
        try {
            Files.walkFileTree(start, new SimpleFileVisitor<Path>() {
                @Override
                public FileVisitResult preVisitDirectory(Path dir, BasicFileAttributes attrs) {
                    if (!dir.equals(root)) {
                        into.put("/" + root.relativize(dir), 'd');
                    }
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult visitFile(Path file, BasicFileAttributes attrs) {
                    into.put("/" + root.relativize(file), attrs.isDirectory() ? 'd' : 'f');
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult visitFileFailed(Path file, IOException e) {
                    return FileVisitResult.CONTINUE;  // gone meanwhile: its removal follows
                }
            });
        } catch (IOException e) {
            // the start vanished: nothing to add
        }
    }

    private static void removeTree(NavigableMap<String, Character> model, String rel) {
        model.remove(rel);
        model.subMap(rel + "/", true, rel + "0", false).clear();  // '0' follows '/'
    }

    private static String strip(String path) {
        return path.endsWith("/") ? path.substring(0, path.length() - 1) : path;
    }

    private void created(long id, String rel) {
        NavigableMap<String, Character> model = models.get(id);
        removeTree(model, rel);
        if (Files.exists(roots.get(id).resolve(rel.substring(1)), LinkOption.NOFOLLOW_LINKS)) {
            addTree(roots.get(id), rel, model);
        }
    }

    /**
     * Both ends are taken as they stand now. Moving the model's subtree alone is not enough: a
     * scan made for an earlier report may have seen what took the source's name after this move,
     * and that would land at the destination.
     */
    private void moved(long id, String from, String to) {
        created(id, from);
        created(id, to);
    }

    @Override
    public synchronized void onEvent(int operation, long folderId, String path, String newPath) {
        ++reports;
        log.add(operation + " " + folderId + " " + path + " " + newPath);
        stall();
        if (!models.containsKey(folderId) || strip(path).isEmpty()) {
            return;
        }
        String rel = strip(path);
        switch (operation) {
            case FolderWatcher.WATCH_OP_CREATE:
                created(folderId, rel);
                created.add(folderId + " " + rel);
                notifyAll();
                break;
            case FolderWatcher.WATCH_OP_DELETE:
                removeTree(models.get(folderId), rel);
                break;
            case FolderWatcher.WATCH_OP_MOVE:
                if (newPath == null) {
                    removeTree(models.get(folderId), rel);
                } else {
                    moved(folderId, rel, strip(newPath));
                }
                break;
            default:
                break;
        }
    }

    @Override
    public synchronized void onForceScan(long folderId) {
        ++reports;
        ++scans;
        log.add("SCAN " + folderId);
        if (models.containsKey(folderId)) {
            NavigableMap<String, Character> found = scan(roots.get(folderId));
            walked += found.size();
            models.put(folderId, found);
        }
    }

    @Override
    public synchronized void onForceScanPath(long folderId, String path) {
        if (!narrow) {
            onForceScan(folderId);
            return;
        }
        ++reports;
        ++scans;
        log.add("SCAN " + folderId + " " + path);
        NavigableMap<String, Character> model = models.get(folderId);
        if (model != null) {
            removeTree(model, path);
            int kept = model.size();
            created(folderId, path);
            walked += model.size() - kept;
        }
    }

    private void stall() {
        if (stallEvery > 0 && reports % stallEvery == 0) {
            try {
                wait(stallMillis);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }
}
