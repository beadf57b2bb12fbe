package com.halvex.fuse;

/** A JVM that loads both native libraries from the jar and ends: run by {@link NativeLibraryTest}. */
public final class LoadNatives {
    private LoadNatives() {}

    public static void main(String[] args) {
        NativeLibrary.load("fusebridge");
        NativeLibrary.load("folderwatch");
        System.out.println("loaded");
    }
}
