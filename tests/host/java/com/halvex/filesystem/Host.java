package com.halvex.filesystem;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/** Calls a store exactly as the bridge does, with the contract's op codes and argument shapes. */
final class Host {
    final HostStore store;

    Host(HostStore store) {
        this.store = store;
    }

    Map<String, Object> call(int op, String path, Object arg) {
        return store.fsCallback(op, path, arg);
    }

    Map<String, Object> getattr(String path) {
        return call(FileSystemCallback.FS_OP_GETATTR, path, null);
    }

    Map<String, Object> mkdir(String path) {
        return call(FileSystemCallback.FS_OP_MKDIR, path, null);
    }

    Map<String, Object> delete(String path) {
        return call(FileSystemCallback.FS_OP_DELETE, path, null);
    }

    Map<String, Object> rename(String from, String to) {
        return call(FileSystemCallback.FS_OP_RENAME, from, to);
    }

    Map<String, Object> symlink(String path, String target) {
        return call(FileSystemCallback.FS_OP_SYMLINK, path, target);
    }

    Map<String, Object> truncate(String path, long size) {
        Map<String, Object> arg = new HashMap<>();
        arg.put("size", size);
        return call(FileSystemCallback.FS_OP_TRUNCATE, path, arg);
    }

    Map<String, Object> utimens(String path, long accessed, long modified) {
        Map<String, Object> arg = new HashMap<>();
        arg.put("last_accessed", accessed);
        arg.put("last_modified", modified);
        return call(FileSystemCallback.FS_OP_UTIMENS, path, arg);
    }

    @SuppressWarnings("unchecked")
    List<String> children(String path) {
        Map<String, Object> answer = ok(call(FileSystemCallback.FS_OP_READDIR, path, null));
        return (List<String>) answer.get("children");
    }

    /** Opens with access "0", "1" or "2"; the handle. */
    String open(String path, String access) {
        return (String) ok(call(FileSystemCallback.FS_OP_OPEN, path, access)).get("handle");
    }

    String create(String path) {
        return (String) ok(call(FileSystemCallback.FS_OP_CREATE, path, null)).get("handle");
    }

    void release(String path, String handle) {
        call(FileSystemCallback.FS_OP_RELEASE, path, handle);
    }

    Map<String, Object> write(String handle, byte[] data, long offset) {
        return store.writeFileData(handle, data.clone(), data.length, offset);
    }

    /** Reads as the bridge does, into an array one longer than asked; the bytes delivered. */
    byte[] read(String handle, int size, long offset) {
        byte[] buffer = new byte[size + 1];
        Map<String, Object> answer = ok(store.readFileData(handle, buffer, size, offset));
        return Arrays.copyOf(buffer, (Integer) answer.get("bytesRead"));
    }

    /** Creates `path` holding `text`. */
    void file(String path, String text) {
        String h = create(path);
        ok(write(h, text.getBytes(StandardCharsets.UTF_8), 0));
        release(path, h);
    }

    String text(String path) {
        String h = open(path, "0");
        byte[] bytes = read(h, 1 << 16, 0);
        release(path, h);
        return new String(bytes, StandardCharsets.UTF_8);
    }

    static Map<String, Object> ok(Map<String, Object> answer) {
        if (!Integer.valueOf(FileSystemCallback.FS_STATUS_OK).equals(answer.get("status"))) {
            throw new AssertionError("expected status 200, got " + answer);
        }
        return answer;
    }

    /** What {@link #error} gives for a "not found" answer, which carries no error code. */
    static final int NOT_FOUND = -2;

    /** The host error code of a failed answer; -1 for a success, {@link #NOT_FOUND} for a 404. */
    static int error(Map<String, Object> answer) {
        Object status = answer.get("status");
        if (Integer.valueOf(FileSystemCallback.FS_STATUS_OK).equals(status)) {
            return -1;
        }
        if (Integer.valueOf(FileSystemCallback.FS_STATUS_NOT_FOUND).equals(status) && !answer.containsKey("error")) {
            return NOT_FOUND;
        }
        return (Integer) answer.get("error");
    }

    static int status(Map<String, Object> answer) {
        return (Integer) answer.get("status");
    }
}
