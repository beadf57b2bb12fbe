package com.halvex.filesystem;

/** The entry kinds of a getattr answer, with the codes its {@link AnswerKeys#TYPE} carries. */
public enum EntryType {
    /** A regular file (code 0). */
    FILE(0),
    /** A directory (code 1). */
    DIRECTORY(1),
    /** A symbolic link (code 2): its target comes from readlink. */
    SYMLINK(2);

    /** The code of the getattr answer. */
    public final int code;

    EntryType(int code) {
        this.code = code;
    }
}
