package com.halvex.folderwatcher;

/**
 * Receives the watcher's reports: install one with {@link FolderWatcher#setListener}, then
 * register folders with {@link LinuxFolderWatcher#watch} (or {@link LinuxFolderWatcher#addFolder}).
 *
 * <p><b>Thread.</b> Every method is called on the watcher's monitor thread, one call at a time,
 * in the order of the changes. A listener that takes long holds up every later report (and the
 * kernel's queue may overflow meanwhile, which ends in {@link #onForceScan}): hand the work to
 * another thread where it is slow. A listener may call {@link LinuxFolderWatcher} itself (to add
 * or remove a folder). An exception it throws is dropped.
 *
 * <p><b>Paths.</b> Each path is the changed entry's path with the root, exactly as it was
 * registered, cut off its front: for the root {@code /data/in} a file in it reads
 * {@code /a.txt}, for {@code /data/in/} it reads {@code a.txt}. Names that are not valid UTF-8
 * hold U+DC00 + byte for each such byte, as the filesystem bridge's do
 * ({@link com.halvex.filesystem.FileNames}). What each change reports:
 *
 * <ul>
 *   <li>made, or moved in from outside every registered folder: {@link EventKind#CREATE} of the
 *       path; a directory's contents are then watched as well;
 *   <li>a file written: {@link EventKind#MODIFY} of the path;
 *   <li>removed: {@link EventKind#DELETE} of the path; a directory removed with its contents gives
 *       one DELETE for each entry, the deepest first;
 *   <li>renamed inside the folder: {@link EventKind#MOVE} from the old path to the new one, both
 *       with a trailing '/', for files too ({@code /a.txt/} to {@code /b.txt/});
 *   <li>moved out of every registered folder: {@link EventKind#DELETE} of the old path with a
 *       trailing '/';
 *   <li>moved into another registered folder: {@link EventKind#MOVE} of the old path with a
 *       trailing '/' and a null new path in this folder, and {@link EventKind#CREATE} in the other.
 * </ul>
 *
 * <p><b>Rescans.</b> When the watcher cannot tell what changed (the kernel's queue overflowed, a
 * move could not be paired, the inotify watch limit was reached, or the folder's root was deleted
 * or moved away), it asks for a rescan instead: {@link #onForceScanPath} for a subtree,
 * {@link #onForceScan} for the whole folder. A folder whose root went is not watched any more
 * until it is registered again.
 *
 * <p>A listener implements {@link #onEvent(EventKind, long, String, String)}, or the older
 * {@link #onEvent(int, long, String, String)} with the event code, and {@link #onForceScan}.
 */
public interface FolderListener {
    /**
     * A change, with its event code. Passes it on to
     * {@link #onEvent(EventKind, long, String, String)}; listeners written against the codes
     * override this instead.
     *
     * @param operation one of the WATCH_OP_* codes of {@link FolderWatcher}
     * @param folderId the id the folder was registered with
     * @param path the entry's path, relative to the folder's root (see above)
     * @param newPath a move's new path, relative to the root; null for every other change, and for
     *     a move into another registered folder
     */
    default void onEvent(int operation, long folderId, String path, String newPath) {
        onEvent(EventKind.forCode(operation), folderId, path, newPath);
    }

    /**
     * A change. Does nothing unless overridden.
     *
     * @param kind what happened
     * @param folderId the id the folder was registered with
     * @param path the entry's path, relative to the folder's root (see above)
     * @param newPath a move's new path, relative to the root; null for every other change, and for
     *     a move into another registered folder
     */
    default void onEvent(EventKind kind, long folderId, String path, String newPath) {}

    /**
     * The view of the whole folder may be behind: rescan all of it.
     *
     * @param folderId the id the folder was registered with
     */
    void onForceScan(long folderId);

    /**
     * The view of the subtree at {@code path} (relative to the folder's root, as event paths are)
     * may be behind: rescanning that subtree is enough. A listener that does not override this
     * rescans the whole folder.
     *
     * @param folderId the id the folder was registered with
     * @param path the subtree's path, relative to the folder's root, without a trailing '/'
     */
    default void onForceScanPath(long folderId, String path) {
        onForceScan(folderId);
    }
}
