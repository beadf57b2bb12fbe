package com.halvex.folderwatcher;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The event kinds and their codes, and a listener written against either form of onEvent. */
class EventKindTest {
    @Test
    void eachCodeHasItsKindAndNoOtherCodeHasOne() {
        Map<Integer, EventKind> codes = Map.of(FolderWatcher.WATCH_OP_CREATE, EventKind.CREATE,
                FolderWatcher.WATCH_OP_DELETE, EventKind.DELETE, FolderWatcher.WATCH_OP_MODIFY, EventKind.MODIFY,
                FolderWatcher.WATCH_OP_MOVE, EventKind.MOVE);
        codes.forEach((code, kind) -> {
            assertEquals(kind, EventKind.forCode(code));
            assertEquals(code, kind.code);
        });
        assertEquals(codes.size(), EventKind.values().length);
        for (int code : new int[] {-1, 4, Integer.MAX_VALUE}) {
            assertThrows(IllegalArgumentException.class, () -> EventKind.forCode(code));
        }
    }

    @Test
    void theWatchersCallsReachEitherFormOfOnEvent() throws InterruptedException {
        Heard typed = new Heard();
        FolderWatcher.setListener(typed);
        FolderWatcher.FWCallback(FolderWatcher.WATCH_OP_MOVE, 7, "/a/", "/b/");
        FolderWatcher.FWCallback(FolderWatcher.WATCH_OP_CREATE, 7, "/c", null);
        FolderWatcher.ForceScanPath(7, "/d");
        assertEquals(List.of("MOVE 7 /a/ /b/", "CREATE 7 /c null", "SCAN 7"),
                List.of(typed.next(), typed.next(), typed.next()));

        List<String> coded = new ArrayList<>();
        FolderWatcher.setListener(new FolderListener() {
            @Override
            public void onEvent(int operation, long folderId, String path, String newPath) {
                coded.add(operation + " " + folderId + " " + path);
            }

            @Override
            public void onForceScan(long folderId) {}
        });
        FolderWatcher.FWCallback(FolderWatcher.WATCH_OP_MODIFY, 8, "/e", null);
        assertEquals(List.of(FolderWatcher.WATCH_OP_MODIFY + " 8 /e"), coded);
    }
}
