package com.halvex.filesystem;

/** What statfs reports: total and free space in 1024-byte blocks. */
public record Capacity(long totalKb, long freeKb) {}
