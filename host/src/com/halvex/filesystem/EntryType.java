package com.halvex.filesystem;

/** The entry kinds of a getattr answer, with their `type` codes. */
public enum EntryType {
    FILE(0),
    DIRECTORY(1),
    SYMLINK(2);

    public final int code;

    EntryType(int code) {
        this.code = code;
    }
}
