package com.halvex.folderwatcher;

import java.io.IOException;

/** A folder that {@link LinuxFolderWatcher#watch} did not register, with the reason. */
public final class FolderWatchException extends IOException {
    private static final long serialVersionUID = 1L;

    /** Why a folder was not registered. */
    public enum Reason {
        /** The id names a folder registered by an earlier watch and not yet unwatched. */
        ID_IN_USE,
        /** Nothing stands at the root's path. */
        MISSING,
        /** The root is not a directory. */
        NOT_A_DIRECTORY,
        /** The root may not be read by this process. */
        NOT_READABLE,
        /**
         * The watcher refused the folder: it was not started ({@link LinuxFolderWatcher#init}), or
         * a directory below the root could not be watched (it may not be read, or the inotify
         * watch limit, the sysctl fs.inotify.max_user_watches, is reached). The message names the
         * directory and the cause, as {@link LinuxFolderWatcher#addFolderFailure} does.
         */
        REFUSED
    }

    /** @serial why the folder was not registered */
    private final Reason reason;

    FolderWatchException(Reason reason, String message) {
        super(message);
        this.reason = reason;
    }

    /** {@return why the folder was not registered} */
    public Reason reason() {
        return reason;
    }
}
