package com.halvex.folderwatcher;

import com.halvex.filesystem.FileNames;
import com.halvex.folderwatcher.FolderWatchException.Reason;
import com.halvex.fuse.NativeLibrary;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Watches registered folder trees recursively and reports changes to {@link FolderWatcher}, whose
 * listener gets them (see {@link FolderListener} for what they look like).
 *
 * <pre>{@code
 * FolderWatcher.setListener(listener);
 * LinuxFolderWatcher.init(null);
 * LinuxFolderWatcher.watch(Path.of("/data/in"), 1);   // throws FolderWatchException
 * ...
 * LinuxFolderWatcher.unwatch(1);
 * LinuxFolderWatcher.shutdown();
 * }</pre>
 *
 * <p>{@link #watch} and {@link #unwatch} are the checked way to register; {@link #addFolder} and
 * {@link #removeFolder} are the native calls underneath, which answer only true or false (the
 * reason for false goes to standard error, and {@link #addFolderFailure} gives it). Use one pair
 * or the other for an id.
 */
public final class LinuxFolderWatcher {
    static {
        NativeLibrary.load("folderwatch");
    }

    /** The ids that watch registered and unwatch did not remove yet. */
    private static final Set<Long> WATCHED = ConcurrentHashMap.newKeySet();

    private LinuxFolderWatcher() {}

    /**
     * Starts the monitor thread, once; later calls while it runs do nothing.
     *
     * @param unused not used
     * @return true when it runs
     */
    public static native boolean init(String unused);

    /**
     * Stops the monitor thread.
     *
     * @return always true
     */
    public static native boolean shutdown();

    /**
     * Registers a folder tree under an id, replacing what the id named. A folder is reported as
     * its root is spelt here (see {@link FolderListener}).
     *
     * @param path the root's path
     * @param id the id that reports name
     * @return true when the whole tree is watched; false when the watcher is not started, the
     *     root cannot be watched (one line on standard error says why), or a directory below it
     *     cannot (one line each; the rest of the tree is watched and reported)
     */
    public static native boolean addFolder(String path, long id);

    /**
     * Why the calling thread's last {@link #addFolder} answered false, as the watcher's line on
     * standard error says it: "the watcher is not started", or "cannot watch PATH: CAUSE" for the
     * first directory that could not be watched (the root or one below it; the cause is the
     * system's error text, or that the inotify watch limit is reached).
     *
     * @return the reason; null when that call answered true, or before any call
     */
    public static native String addFolderFailure();

    /**
     * Unregisters a folder; nothing more is reported for it.
     *
     * @param id the folder's id
     * @return true when the id was registered and its root is still a watched directory
     */
    public static native boolean removeFolder(long id);

    /**
     * Registers a folder tree under a new id, all of it or nothing: a folder that cannot be
     * watched whole is not registered. Reports name the root as {@code root.toAbsolutePath()}
     * spells it, so their paths start with '/'.
     *
     * @param root the folder's root directory
     * @param id an id that no earlier watch registered, or that {@link #unwatch} released
     * @throws FolderWatchException naming the {@link FolderWatchException.Reason}
     */
    public static void watch(Path root, long id) throws FolderWatchException {
        Path absolute = root.toAbsolutePath();
        if (!WATCHED.add(id)) {
            throw new FolderWatchException(Reason.ID_IN_USE,
                    absolute + ": folder id " + id + " is watched already: unwatch it first");
        }
        FolderWatchException refused = register(absolute, id);
        if (refused != null) {
            WATCHED.remove(id);
            throw refused;
        }
    }

    /** Registers the folder at the absolute `root`; what refused it, or null. */
    private static FolderWatchException register(Path root, long id) {
        if (!Files.exists(root)) {
            return new FolderWatchException(Reason.MISSING, root + ": no such file or directory");
        }
        if (!Files.isDirectory(root)) {
            return new FolderWatchException(Reason.NOT_A_DIRECTORY, root + ": not a directory");
        }
        if (!Files.isReadable(root)) {
            return new FolderWatchException(Reason.NOT_READABLE, root + ": permission denied");
        }
        if (addFolder(FileNames.text(root), id)) {
            return null;
        }
        String why = addFolderFailure();
        removeFolder(id);  // what of the tree was watched
        return new FolderWatchException(Reason.REFUSED, root + ": " + why);
    }

    /**
     * Unregisters a folder that {@link #watch} registered; also what frees the id of a folder
     * whose root was deleted or moved away, before it is watched again.
     *
     * @param id the folder's id
     * @return false when watch had not registered the id
     */
    public static boolean unwatch(long id) {
        if (!WATCHED.remove(id)) {
            return false;
        }
        removeFolder(id);
        return true;
    }

}
