package com.halvex.bench;

import com.halvex.filesystem.FileSystemCallback;
import com.halvex.filesystem.HostStore;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * A store that answers every request with a prepared map and does no work of its own, so that a
 * request through the bridge costs what the bridge itself costs.
 */
public final class TrivialStore implements HostStore {
    private static final Map<String, Object> OK = answer();
    private static final Map<String, Object> FILE = file();
    private static final Map<String, Object> LISTING = listing(100);
    private static final Map<String, Object> OPENED = opened();

    /** Installs a trivial store as the host's store. */
    public static void install() {
        FileSystemCallback.setStore(new TrivialStore());
    }

    @Override
    public Map<String, Object> fsCallback(int op, String path, Object arg) {
        switch (op) {
            case FileSystemCallback.FS_OP_GETATTR:
                return FILE;
            case FileSystemCallback.FS_OP_READDIR:
                return LISTING;
            case FileSystemCallback.FS_OP_OPEN:
            case FileSystemCallback.FS_OP_CREATE:
                return OPENED;
            default:
                return OK;
        }
    }

    @Override
    public Map<String, Object> readLink(String path, int size) {
        return OK;
    }

    @Override
    public Map<String, Object> readFileData(String handle, byte[] buffer, int size, long offset) {
        return Map.of("status", FileSystemCallback.FS_STATUS_OK, "bytesRead", size);
    }

    @Override
    public Map<String, Object> writeFileData(String handle, byte[] buffer, int size, long offset) {
        return Map.of("status", FileSystemCallback.FS_STATUS_OK, "bytesWritten", size);
    }

    private static Map<String, Object> answer() {
        Map<String, Object> map = new HashMap<>();
        map.put("status", FileSystemCallback.FS_STATUS_OK);
        return map;
    }

    private static Map<String, Object> file() {
        Map<String, Object> map = answer();
        long time = 1_700_000_000_000L;
        map.put("type", 0);
        map.put("writable", Boolean.TRUE);
        map.put("size", 4096L);
        map.put("last_modified", time);
        map.put("last_accessed", time);
        map.put("creation_time", time);
        return map;
    }

    private static Map<String, Object> listing(int count) {
        List<String> names = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            names.add(String.format("entry-%03d.txt", i));
        }
        Map<String, Object> map = answer();
        map.put("children", names);
        return map;
    }

    private static Map<String, Object> opened() {
        Map<String, Object> map = answer();
        map.put("handle", "handle-1");
        return map;
    }
}
