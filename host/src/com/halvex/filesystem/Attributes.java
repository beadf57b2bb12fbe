package com.halvex.filesystem;

/** What getattr reports about an entry; times in milliseconds since the epoch. */
public record Attributes(EntryType type, boolean writable, long modified, long accessed,
        long created, long size) {}
