package com.halvex.cli;

import com.halvex.filesystem.AnswerKeys;
import com.halvex.filesystem.ForwardingStore;
import com.halvex.filesystem.HostStore;
import com.halvex.filesystem.Operation;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Passes every call on to another store and counts the files open through the mount: each
 * handle an open or create answers with, until its release. The kernel releases each handle
 * once, after the last descriptor for it is closed.
 */
final class OpenFiles extends ForwardingStore {
    private final AtomicInteger open = new AtomicInteger();

    OpenFiles(HostStore store) {
        super(store);
    }

    int count() {
        return open.get();
    }

    @Override
    public Map<String, Object> fsCallback(int op, String path, Object arg) {
        Map<String, Object> answer = store.fsCallback(op, path, arg);
        if (op == Operation.RELEASE.code) {
            open.decrementAndGet();
        } else if (answer != null && answer.get(AnswerKeys.HANDLE) instanceof String) {
            open.incrementAndGet();
        }
        return answer;
    }
}
