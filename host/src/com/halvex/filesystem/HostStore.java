package com.halvex.filesystem;

import java.util.Map;

/**
 * What serves the mounted filesystem. Each method receives exactly what the native bridge sends
 * and answers with the result map of the contract (see {@link FileSystemCallback}). Calls arrive
 * from many native threads at once.
 */
public interface HostStore {
    Map<String, Object> fsCallback(int op, String path, Object arg);

    Map<String, Object> readLink(String path, int size);

    Map<String, Object> readFileData(String handle, byte[] buffer, int size, long offset);

    Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset);
}
