package com.halvex.filesystem;

/**
 * The keys of the maps the host and the bridge exchange: the answers, and the arguments of
 * utimens and truncate, which use the same names for the same values.
 */
public final class AnswerKeys {
    /**
     * Every answer: {@link FileSystemCallback#FS_STATUS_OK}, {@link
     * FileSystemCallback#FS_STATUS_NOT_FOUND} or another status, which is a failure.
     */
    public static final String STATUS = "status";
    /** A failure answer (not "not found"): the {@link HostError} code the kernel gets as errno. */
    public static final String ERROR = "error";
    /** Getattr: the {@link EntryType} code. */
    public static final String TYPE = "type";
    /** Getattr: a boolean, whether the entry may be changed. */
    public static final String WRITABLE = "writable";
    /** Getattr and the utimens argument: a long, milliseconds since the epoch. */
    public static final String LAST_MODIFIED = "last_modified";
    /** Getattr and the utimens argument: a long, milliseconds since the epoch. */
    public static final String LAST_ACCESSED = "last_accessed";
    /** Getattr: a long, milliseconds since the epoch. */
    public static final String CREATION_TIME = "creation_time";
    /**
     * Getattr: a long, the length in bytes; statfs: the total 1024-byte blocks; the truncate
     * argument: the new length.
     */
    public static final String SIZE = "size";
    /** Statfs: a long, the free 1024-byte blocks. */
    public static final String KB_LEFT = "kbLeft";
    /** Open and create: the string that read, write and release get back. */
    public static final String HANDLE = "handle";
    /** Readdir: a list of the entry names, "." and ".." included. */
    public static final String CHILDREN = "children";
    /**
     * ReadFileData: an int, the bytes placed into the buffer; ReadLink: the target's length in
     * bytes.
     */
    public static final String BYTES_READ = "bytesRead";
    /** WriteFileData: an int, the bytes taken from the buffer. */
    public static final String BYTES_WRITTEN = "bytesWritten";
    /** ReadLink: the link's target. */
    public static final String LINK_PATH = "linkPath";

    private AnswerKeys() {}
}
