package com.halvex.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.net.URI;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The view of a watched folder, fed scripted watcher reports while a real directory holds what
 * they describe: whichever reports arrive and whenever the disk is read, each path is printed
 * created once, after its parents, in one form, and the view ends as the disk stands.
 */
class FolderViewTest {
    @TempDir
    Path dir;

    /**
     * Applies reports such as "create /a/", "move /a/ /b/", "move /a/ -" (out), "rescan /a",
     * "rescan -" (the whole folder); the lines printed.
     */
    private static List<String> apply(FolderView view, String... reports) {
        List<String> printed = new ArrayList<>();
        for (String report : reports) {
            String[] w = report.split(" ");
            Consumer<FolderView.Change> print =
                    c -> printed.add(c.event() + " " + c.path() + (c.to() == null ? "" : " -> " + c.to()));
            switch (w[0]) {
                case "create" -> view.created(w[1], print);
                case "modify" -> view.modified(w[1], print);
                case "delete" -> view.deleted(w[1], print);
                case "move" -> view.moved(w[1], w[2].equals("-") ? null : w[2], print);
                case "rescan" -> view.rescan(w[1].equals("-") ? null : w[1], print);
                default -> throw new IllegalArgumentException(report);
            }
        }
        return printed;
    }

    private FolderView view(String... excluded) throws IOException {
        return new FolderView(dir.toRealPath(), Set.of(excluded));
    }

    /** The disk's paths below `dir`, as the view names them. */
    private List<String> disk() throws IOException {
        try (Stream<Path> all = Files.walk(dir)) {
            return all.filter(p -> !p.equals(dir)).map(p -> "/" + dir.relativize(p)).sorted().toList();
        }
    }

    private void mkdirs(String path) throws IOException {
        Files.createDirectories(dir.resolve(path));
    }

    private void write(String path) throws IOException {
        Files.writeString(dir.resolve(path), "x\n");
    }

    static Stream<List<String>> reportsOfMkdirP() {
        // what the watcher may report of `mkdir -p a/b/c; echo > a/b/c/f`, by when its watches came
        return Stream.of(
                List.of("create /a"),
                List.of("create /a", "create /a/b", "create /a/b/c", "create /a/b/c/f", "modify /a/b/c/f"),
                List.of("create /a", "create /a/b", "modify /a/b/c/f"),
                List.of("create /a", "create /a/b/c/f", "modify /a/b/c/f"),
                List.of("create /a/b/c"),
                List.of("modify /a/b/c/f"));
    }

    @ParameterizedTest
    @MethodSource("reportsOfMkdirP")
    void aTreeMadeAtOncePrintsEachLevelOnceParentsFirst(List<String> reports) throws IOException {
        FolderView view = view();
        mkdirs("a/b/c");
        write("a/b/c/f");
        List<String> expected = new ArrayList<>(List.of("create /a", "create /a/b", "create /a/b/c", "create /a/b/c/f"));
        if (reports.contains("modify /a/b/c/f")) {
            expected.add("modify /a/b/c/f");
        }
        assertEquals(expected, apply(view, reports.toArray(String[]::new)));
        assertEquals(disk(), view.paths());
    }

    @Test
    void aMoveMovesItsSubtreeAndPrintsNoSlashes() throws IOException {
        mkdirs("a/b/c");
        write("a/b/c/f");
        FolderView view = view();
        Files.move(dir.resolve("a"), dir.resolve("z"));
        assertEquals(List.of("move /a -> /z"), apply(view, "move /a/ /z/"));
        assertEquals(disk(), view.paths());
        // reports that follow the move speak of the new paths; the old ones are unknown now
        assertEquals(List.of("modify /z/b/c/f"), apply(view, "modify /z/b/c/f", "delete /a/b/c/f", "create /z/b"));
        Files.move(dir.resolve("z/b/c/f"), dir.resolve("f2"));
        assertEquals(List.of("move /z/b/c/f -> /f2"), apply(view, "move /z/b/c/f/ /f2/"));
        assertEquals(List.of("delete /z/b"), apply(view, "move /z/b/ -", "delete /z/b/c"));
        assertEquals(List.of("/f2", "/z"), view.paths());
    }

    @Test
    void anExchangeEndsWithTheViewAsTheDiskStands() throws IOException {
        mkdirs("a/in-a");
        mkdirs("b/in-b/deeper");
        FolderView view = view();
        Files.move(dir.resolve("a"), dir.resolve("t"));
        Files.move(dir.resolve("b"), dir.resolve("a"));
        Files.move(dir.resolve("t"), dir.resolve("b"));
        // each move replaces its destination; the check of both paths after it finds what the
        // exchange put there
        assertEquals(List.of("move /a -> /b", "create /a", "create /a/in-b", "create /a/in-b/deeper",
                "move /b -> /a", "create /b", "create /b/in-a", "delete /a/in-a", "create /a/in-b",
                "create /a/in-b/deeper"),
                apply(view, "move /a/ /b/", "move /b/ /a/"));
        assertEquals(disk(), view.paths());
    }

    @Test
    void aRescanPrintsWhatChangedUnseenDeletesFirst() throws IOException {
        mkdirs("kept/gone-dir/x");
        mkdirs("became-file");
        write("kept/gone-file");
        write("became-dir");
        FolderView view = view();
        Files.delete(dir.resolve("kept/gone-dir/x"));
        Files.delete(dir.resolve("kept/gone-dir"));
        Files.delete(dir.resolve("kept/gone-file"));
        Files.delete(dir.resolve("became-file"));
        write("became-file");
        Files.delete(dir.resolve("became-dir"));
        mkdirs("became-dir/new");
        assertEquals(List.of("forcescan /kept", "delete /kept/gone-dir", "delete /kept/gone-file"),
                apply(view, "rescan /kept/"));
        assertEquals(List.of("forcescan null", "delete /became-dir", "delete /became-file", "create /became-dir",
                "create /became-dir/new", "create /became-file"), apply(view, "rescan -"));
        assertEquals(disk(), view.paths());
    }

    @Test
    void aRootMovedAwayIsPrintedDeletedAndThenNothing() throws IOException {
        Path root = dir.resolve("root");
        mkdirs("root/a");
        FolderView view = new FolderView(root, Set.of());
        Files.move(root, dir.resolve("elsewhere"));
        assertEquals(List.of("forcescan null", "delete /"), apply(view, "rescan -", "create /b", "rescan -"));
        assertEquals(List.of(), view.paths());
    }

    @Test
    void anotherFoldersRootInsideIsLeftOut() throws IOException {
        mkdirs("inner/x");
        mkdirs("outer");
        FolderView view = view("/inner");
        assertEquals(List.of("/outer"), view.paths());
        assertEquals(List.of("forcescan null"), apply(view, "create /inner/y", "modify /inner/x/f", "rescan -"));
        assertEquals(List.of("delete /outer"), apply(view, "move /outer/ /inner/outer/"));
    }

    @Test
    void namesThatAreNotUtf8AreTheWatchersStrings() throws IOException {
        // a file: URI escapes the very bytes, whatever the JVM's file-name encoding
        Path bad = Path.of(URI.create(dir.toUri() + "d%FF"));
        Files.createDirectory(bad);
        Files.writeString(bad.resolve("f"), "x\n");
        FolderView view = view();
        assertEquals(List.of(), apply(view, "create /d\udcff", "create /d\udcff/f"));
        assertEquals(List.of("/d\udcff", "/d\udcff/f"), view.paths());
        assertEquals(List.of("delete /d\udcff"), apply(view, "delete /d\udcff/"));
    }
}
