package com.halvex.filesystem;

/**
 * The keys of the maps the host and the bridge exchange: the answers, and the arguments of
 * utimens and truncate, which use the same names for the same values.
 */
public final class AnswerKeys {
    public static final String STATUS = "status";
    public static final String ERROR = "error";
    public static final String TYPE = "type";
    public static final String WRITABLE = "writable";
    public static final String LAST_MODIFIED = "last_modified";
    public static final String LAST_ACCESSED = "last_accessed";
    public static final String CREATION_TIME = "creation_time";
    public static final String SIZE = "size";
    public static final String KB_LEFT = "kbLeft";
    public static final String HANDLE = "handle";
    public static final String CHILDREN = "children";
    public static final String BYTES_READ = "bytesRead";
    public static final String BYTES_WRITTEN = "bytesWritten";
    public static final String LINK_PATH = "linkPath";

    private AnswerKeys() {}
}
