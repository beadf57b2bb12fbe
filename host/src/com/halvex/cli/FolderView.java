package com.halvex.cli;

import com.halvex.filesystem.AnswerKeys;
import com.halvex.filesystem.DirectoryStore;
import com.halvex.filesystem.EntryType;
import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.Operation;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.NavigableMap;
import java.util.Objects;
import java.util.Set;
import java.util.SortedMap;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.function.Consumer;

/**
 * What `tessaline watch` knows of one folder: every path it has printed as created and not yet as
 * deleted, kept as a host that mirrors the folder keeps its copy. Each watcher event is checked
 * against the view and the disk, and turned into the changes to print, so that the output is one
 * consistent story whatever the timing (each change is handed on as soon as it is decided, a
 * creation before the disk is read for it): a directory created or moved in is scanned and its
 * entries are printed as creations, parents before children, depth first, names in order; a
 * creation already printed is not printed again; a modification or creation below a path not yet
 * printed comes after the creations of the path and its parents; a delete removes a subtree and a
 * move moves one. Paths are in one form: relative to the folder's root, with a leading "/" and no
 * trailing one, the root itself "/". The disk is read through a {@link DirectoryStore}, so names
 * are the watcher's strings for the very bytes on disk (U+DC00 + byte for a byte outside valid
 * UTF-8). Its listings hold files, directories and links only: a pipe, socket or device enters the
 * view through the watcher's events alone, and a rescan leaves it as it is.
 */
final class FolderView {
    /** One line of output: an event name, a path and, for a move, the new path. */
    record Change(String event, String path, String to) {
        static Change of(String event, String path) {
            return new Change(event, path, null);
        }
    }

    /** What stands at a path: a directory, another entry the store lists, or one it cannot see. */
    private enum Kind { DIRECTORY, ENTRY, UNLISTED }

    private static final String ROOT = "/";

    private final Path root;
    private final Object rootKey;
    private final DirectoryStore disk;
    private final Set<String> excluded;
    private final NavigableMap<String, Kind> known = new TreeMap<>();
    private boolean gone;

    /**
     * The view of the folder at `root`, filled from the disk without printing anything; the paths
     * in `excluded` (other folders' roots inside this one, which report their own events) and what
     * lies below them are left out.
     */
    FolderView(Path root, Set<String> excluded) throws IOException {
        this.root = root;
        this.rootKey = identity(root);
        this.disk = new DirectoryStore(root);
        this.excluded = Set.copyOf(excluded);
        scan(ROOT).forEach(known::put);
    }

    /** The paths known now, in name order. */
    List<String> paths() {
        return List.copyOf(known.keySet());
    }

    /** The path in this view's form: "" and "/" are the root, a trailing "/" goes. */
    static String normal(String path) {
        String p = path.startsWith(ROOT) ? path : ROOT + path;
        while (p.length() > 1 && p.endsWith(ROOT)) {
            p = p.substring(0, p.length() - 1);
        }
        return p;
    }

    void created(String path, Consumer<Change> out) {
        String p = normal(path);
        if (gone || p.equals(ROOT) || hidden(p)) {
            return;
        }
        printParents(p, out);
        Kind had = known.putIfAbsent(p, Kind.UNLISTED);
        if (had == null) {
            out.accept(Change.of("create", p));  // at once: the disk is read after
        }
        Kind now = kindOnDisk(p);
        // a directory may hold more than the view has; another entry only needs a look when its kind changed
        if (now == Kind.DIRECTORY || now != null && had != null && had != now && had != Kind.UNLISTED) {
            reconcile(p, out);
        } else if (now != null) {
            known.put(p, now);
        }
    }

    void modified(String path, Consumer<Change> out) {
        String p = normal(path);
        if (gone || hidden(p)) {
            return;
        }
        printParents(p, out);
        boolean unknown = !known.containsKey(p) && !p.equals(ROOT);
        if (unknown) {
            known.put(p, Kind.UNLISTED);
            out.accept(Change.of("create", p));
        }
        out.accept(Change.of("modify", p));
        Kind now = unknown ? kindOnDisk(p) : null;
        if (now != null) {
            known.put(p, now);
        }
    }

    /** A deletion; the root's means the folder is gone, and nothing more is printed for it. */
    void deleted(String path, Consumer<Change> out) {
        String p = normal(path);
        if (gone) {
            return;
        }
        if (p.equals(ROOT)) {
            rootGone(out);
        } else if (known.containsKey(p)) {
            remove(p);
            out.accept(Change.of("delete", p));
        }
    }

    /**
     * A move inside the folder; `to` null is a move out of it (into another folder), printed as a
     * deletion. Afterwards both paths are checked against the disk, as for a creation: something
     * may have taken the old name meanwhile, and the new one may hold more than the view has.
     */
    void moved(String from, String to, Consumer<Change> out) {
        if (to == null || hidden(normal(to))) {
            deleted(from, out);
            return;
        }
        if (hidden(normal(from))) {
            created(to, out);
            return;
        }
        String p = normal(from);
        String q = normal(to);
        if (gone || p.equals(ROOT) || q.equals(ROOT) || p.equals(q)) {
            return;
        }
        printParents(q, out);
        if (known.containsKey(p)) {
            NavigableMap<String, Kind> moving = new TreeMap<>(subtree(p));
            moving.put(p, known.get(p));
            remove(p);
            remove(q);
            moving.forEach((path, kind) -> known.put(q + path.substring(p.length()), kind));
            out.accept(new Change("move", p, q));
        }
        if (kindOnDisk(p) != null) {
            created(p, out);
        }
        created(q, out);
    }

    /**
     * A rescan of the subtree at `path`, or of the whole folder for null: printed as "forcescan"
     * (with the path when there is one), then what the view has and the disk has not is printed
     * deleted (the topmost path of each such subtree), then what the disk has and the view has
     * not is printed created. A folder whose root no longer stands where it stood is gone: its
     * root is printed deleted. A folder gone already prints nothing.
     */
    void rescan(String path, Consumer<Change> out) {
        if (gone) {
            return;
        }
        String p = path == null ? ROOT : normal(path);
        out.accept(Change.of("forcescan", path == null ? null : p));
        if (!Objects.equals(identity(root), rootKey)) {
            rootGone(out);
            return;
        }
        if (kindOnDisk(p) != null) {
            printParents(p, out);
        }
        reconcile(p, out);
    }

    /** Whether `path` lies at or below another folder's root, whose events are its own. */
    private boolean hidden(String path) {
        for (String other : excluded) {
            if (path.equals(other) || path.startsWith(other + "/")) {
                return true;
            }
        }
        return false;
    }

    private void rootGone(Consumer<Change> out) {
        gone = true;
        known.clear();
        out.accept(Change.of("delete", ROOT));
    }

    /** Creations for the parents of `path` that the view lacks, top down. */
    private void printParents(String path, Consumer<Change> out) {
        List<String> missing = new ArrayList<>();
        for (String p = parent(path); p != null && !p.equals(ROOT) && !known.containsKey(p); p = parent(p)) {
            missing.add(0, p);
        }
        for (String p : missing) {
            known.put(p, Kind.DIRECTORY);
            out.accept(Change.of("create", p));
        }
    }

    private void reconcile(String path, Consumer<Change> out) {
        Map<String, Kind> found = scan(path);
        Set<String> vanished = new HashSet<>();
        Map<String, Kind> before = new TreeMap<>(subtree(path));
        if (known.containsKey(path)) {
            before.put(path, known.get(path));
        }
        for (Map.Entry<String, Kind> entry : before.entrySet()) {
            String p = entry.getKey();
            Kind now = found.get(p);
            boolean replaced = now != null && entry.getValue() != Kind.UNLISTED && now != entry.getValue();
            if (replaced || now == null && entry.getValue() != Kind.UNLISTED) {
                vanished.add(p);
            }
        }
        for (String p : new TreeSet<>(vanished)) {
            if (!vanished.contains(parent(p))) {  // else its parent's deletion takes it
                remove(p);
                out.accept(Change.of("delete", p));
            }
        }
        found.forEach((p, kind) -> {
            if (known.put(p, kind) == null) {
                out.accept(Change.of("create", p));
            }
        });
    }

    /** The subtree at `path` without `path` itself. */
    private SortedMap<String, Kind> subtree(String path) {
        return path.equals(ROOT) ? known : known.subMap(path + "/", path + "0");  // '0' follows '/'
    }

    private void remove(String path) {
        subtree(path).clear();
        known.remove(path);
    }

    /** What the disk holds at and below `path`: parents before children, depth first, names in order. */
    private Map<String, Kind> scan(String path) {
        Map<String, Kind> found = new LinkedHashMap<>();
        Deque<String> next = new ArrayDeque<>();
        next.push(path);
        while (!next.isEmpty()) {
            String p = next.pop();
            Kind kind = excluded.contains(p) ? null : p.equals(ROOT) ? Kind.DIRECTORY : kindOnDisk(p);
            if (kind == null) {
                continue;
            }
            if (!p.equals(ROOT)) {
                found.put(p, kind);
            }
            if (kind == Kind.DIRECTORY) {
                List<String> names = names(p);
                for (int i = names.size() - 1; i >= 0; --i) {
                    next.push((p.equals(ROOT) ? "" : p) + "/" + names.get(i));
                }
            }
        }
        return found;
    }

    private Kind kindOnDisk(String path) {
        Map<String, Object> answer = disk.fsCallback(Operation.GETATTR.code, path, null);
        if (!succeeded(answer)) {
            return null;
        }
        return Objects.equals(answer.get(AnswerKeys.TYPE), EntryType.DIRECTORY.code) ? Kind.DIRECTORY : Kind.ENTRY;
    }

    private List<String> names(String dir) {
        Map<String, Object> answer = disk.fsCallback(Operation.READDIR.code, dir, null);
        List<String> names = new ArrayList<>();
        if (succeeded(answer) && answer.get(AnswerKeys.CHILDREN) instanceof List<?> children) {
            for (Object name : children) {
                if (!name.equals(".") && !name.equals("..")) {
                    names.add((String) name);
                }
            }
        }
        names.sort(null);
        return names;
    }

    private static boolean succeeded(Map<String, Object> answer) {
        return Objects.equals(answer.get(AnswerKeys.STATUS), FileSystemCallback.FS_STATUS_OK);
    }

    private static String parent(String path) {
        int slash = path.lastIndexOf('/');
        return slash < 0 || path.equals(ROOT) ? null : slash == 0 ? ROOT : path.substring(0, slash);
    }

    /** The directory at `path` as the system tells it apart from others, or null when none is there. */
    private static Object identity(Path path) {
        try {
            BasicFileAttributes a = Files.readAttributes(path, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
            return a.isDirectory() ? a.fileKey() : null;
        } catch (IOException e) {
            return null;
        }
    }
}
