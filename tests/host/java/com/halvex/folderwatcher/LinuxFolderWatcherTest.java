package com.halvex.folderwatcher;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.halvex.ChildJvm;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** What watch answers for each kind of root, and the events that follow, on real inotify. */
class LinuxFolderWatcherTest {
    private static final Path JAR = Path.of(System.getProperty("tessaline.jar"));

    @TempDir
    Path dir;

    @Test
    void watchNamesWhyARootIsRefusedAndAWatchedOneReports() throws IOException, InterruptedException {
        List<String> options = new ArrayList<>(List.of("-Xcheck:jni"));
        ProcessBuilder child = ChildJvm.command(JAR, options, WatchScenario.class, dir.toString());
        if ("root".equals(System.getProperty("user.name"))) {
            // root reads every directory: without these capabilities the permission bits hold for it
            child.command().addAll(0, List.of("setpriv", "--bounding-set=-dac_override,-dac_read_search"));
        }
        Process p = child.redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), out);
        assertEquals(List.of(
                "before the start: REFUSED, the watcher is not started",
                "started: true",
                "missing: MISSING",
                "a file: NOT_A_DIRECTORY",
                "unreadable: NOT_READABLE",
                "unreadable below: REFUSED, cannot watch ROOT/closed: Permission denied",
                "a directory: watched",
                "its id again: ID_IN_USE",
                "CREATE 1 a.txt null",
                "MOVE 1 a.txt/ b.txt/",
                "unwatched: true false",
                "watched again: watched",
                "DELETE 1 b.txt null"), out.lines().toList());
    }
}
