package com.halvex.folderwatcher;

/** What happened to an entry of a watched folder: the event codes of {@link FolderWatcher}. */
public enum EventKind {
    /**
     * An entry was made, or moved in from outside the folder
     * ({@link FolderWatcher#WATCH_OP_CREATE}).
     */
    CREATE(FolderWatcher.WATCH_OP_CREATE),
    /**
     * An entry was removed, or moved out of every registered folder
     * ({@link FolderWatcher#WATCH_OP_DELETE}).
     */
    DELETE(FolderWatcher.WATCH_OP_DELETE),
    /** A file's content was written ({@link FolderWatcher#WATCH_OP_MODIFY}). */
    MODIFY(FolderWatcher.WATCH_OP_MODIFY),
    /**
     * An entry was renamed inside the folder, or moved into another registered folder
     * ({@link FolderWatcher#WATCH_OP_MOVE}).
     */
    MOVE(FolderWatcher.WATCH_OP_MOVE);

    private static final EventKind[] BY_CODE = new EventKind[FolderWatcher.WATCH_OP_MOVE + 1];

    static {
        for (EventKind kind : values()) {
            BY_CODE[kind.code] = kind;
        }
    }

    /** The code of FWCallback, one of the WATCH_OP_* constants. */
    public final int code;

    EventKind(int code) {
        this.code = code;
    }

    /**
     * The kind of an event code.
     *
     * @param code one of the WATCH_OP_* constants of {@link FolderWatcher}
     * @return its kind
     * @throws IllegalArgumentException for any other code
     */
    public static EventKind forCode(int code) {
        if (code < 0 || code >= BY_CODE.length || BY_CODE[code] == null) {
            throw new IllegalArgumentException("event code " + code);
        }
        return BY_CODE[code];
    }
}
