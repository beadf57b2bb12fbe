package com.halvex.folderwatcher;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;

/**
 * A JVM that loads the watcher from the jar and prints, one line each, what watch answers for
 * each kind of root and what the listener then hears on real inotify: run by
 * {@link LinuxFolderWatcherTest} in the folder it names.
 */
public final class WatchScenario {
    private static final Heard HEARD = new Heard();

    private WatchScenario() {}

    public static void main(String[] args) throws Exception {
        Path dir = Path.of(args[0]);
        Path root = Files.createDirectory(dir.resolve("root"));
        Path file = Files.createFile(dir.resolve("file"));
        Path locked = Files.createDirectory(dir.resolve("locked"));
        Path partly = Files.createDirectory(dir.resolve("partly"));
        Files.createDirectory(partly.resolve("closed"));
        for (Path p : new Path[] {locked, partly.resolve("closed")}) {
            Files.setPosixFilePermissions(p, PosixFilePermissions.fromString("---------"));
        }
        FolderWatcher.setListener(HEARD);
        System.out.println("before the start: " + attempt(root, 1));
        System.out.println("started: " + LinuxFolderWatcher.init(null));
        System.out.println("missing: " + attempt(dir.resolve("none"), 2));
        System.out.println("a file: " + attempt(file, 3));
        System.out.println("unreadable: " + attempt(locked, 4));
        System.out.println("unreadable below: " + attempt(partly, 5));
        System.out.println("a directory: " + attempt(root, 1));
        System.out.println("its id again: " + attempt(partly, 1));
        Files.createFile(partly.resolve("unheard"));  // its folder was refused as a whole
        Files.createFile(root.resolve("a.txt"));
        System.out.println(next());
        Files.move(root.resolve("a.txt"), root.resolve("b.txt"));
        System.out.println(next());
        System.out.println("unwatched: " + LinuxFolderWatcher.unwatch(1) + " " + LinuxFolderWatcher.unwatch(1));
        System.out.println("watched again: " + attempt(root, 1));
        Files.delete(root.resolve("b.txt"));
        System.out.println(next());
        LinuxFolderWatcher.shutdown();
    }

    private static String attempt(Path root, long id) {
        try {
            LinuxFolderWatcher.watch(root, id);
            return "watched";
        } catch (FolderWatchException e) {
            String message = e.getMessage();
            String prefix = root.toAbsolutePath() + ": ";
            if (!message.startsWith(prefix)) {
                return e.reason() + " of another root: " + message;
            }
            return e.reason() + (e.reason() == FolderWatchException.Reason.REFUSED
                    ? ", " + message.substring(prefix.length()).replace(root.toString(), "ROOT") : "");
        }
    }

    /** The next report, its paths without the leading '/'. */
    private static String next() throws InterruptedException {
        return HEARD.next().replace(" /", " ");
    }
}
