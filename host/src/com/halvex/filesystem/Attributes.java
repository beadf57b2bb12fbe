package com.halvex.filesystem;

/**
 * What getattr reports about an entry. The bridge makes the entry's mode of {@code type} and
 * {@code writable} alone; every entry is owned by the user who mounted and has one link. Times
 * are milliseconds since the epoch, which the kernel sees to the second.
 *
 * @param type what the entry is
 * @param writable whether the mode grants write access (to everyone); false shows an entry that
 *     refuses changes as such to tools before they try
 * @param modified the time of the last change of the content
 * @param accessed the time of the last access
 * @param created the creation time, which the kernel sees as the time of the last status change
 * @param size a file's length in bytes, or the length in bytes of a link's target; not used for
 *     a directory
 */
public record Attributes(EntryType type, boolean writable, long modified, long accessed,
        long created, long size) {}
