package com.halvex.filesystem;

/**
 * What statfs reports: the size of the store and the space left in it, both in 1024-byte blocks
 * (what {@code df} shows). A store without a notion of space may report 0 for both.
 *
 * @param totalKb the store's whole size in 1024-byte blocks
 * @param freeKb the blocks still free for data, at most {@code totalKb}
 */
public record Capacity(long totalKb, long freeKb) {}
