package com.halvex.filesystem;

import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ACCES;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_EXIST;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_IO;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_NXIO;
import static com.halvex.filesystem.Host.error;
import static com.halvex.filesystem.Host.ok;
import static com.halvex.filesystem.Host.status;
import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.function.Function;
import java.util.function.Supplier;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

class DirectoryStoreTest extends StoreContractTest {
    @TempDir
    Path served;

    @TempDir
    Path outside;

    @Override
    HostStore newStore() throws IOException {
        return new DirectoryStore(served);
    }

    @Test
    void bytesAreTheSameOnBothSides() throws IOException {
        host.file("/through-store", "written through the store\n");
        assertEquals("written through the store\n", Files.readString(served.resolve("through-store")));
        Files.writeString(served.resolve("on-disk"), "written on disk \uD83D\uDE00\n");
        assertEquals("written on disk \uD83D\uDE00\n", host.text("/on-disk"));
        assertTrue(host.children("/").contains("on-disk"));
    }

    /** Neither "..", nor a link inside the served directory, nor a race on a component leads out. */
    @Test
    void nothingReachesOutsideTheServedDirectory() throws IOException {
        Files.writeString(outside.resolve("secret"), "secret");
        Files.createSymbolicLink(served.resolve("abs"), outside);
        Files.createSymbolicLink(served.resolve("rel"), served.relativize(outside));
        Files.createSymbolicLink(served.resolve("file-link"), outside.resolve("secret"));
        host.file("/mine", "mine");

        record Through(String what, Function<String, Map<String, Object>> request) {}
        List<Through> refused = List.of(
                new Through("getattr", link -> host.getattr(link + "/secret")),
                new Through("open", link -> host.call(FileSystemCallback.FS_OP_OPEN, link + "/secret", "0")),
                new Through("create", link -> host.call(FileSystemCallback.FS_OP_CREATE, link + "/new", null)),
                new Through("rename", link -> host.rename("/mine", link + "/mine")),
                new Through("symlink", link -> host.symlink(link + "/l", "x")),
                new Through("delete", link -> host.delete(link + "/secret")));
        List<Executable> checks = new ArrayList<>();
        for (String link : List.of("/abs", "/rel")) {
            for (Through r : refused) {
                checks.add(() -> assertEquals(FS_ERR_ACCES, error(r.request().apply(link)), r.what() + " " + link));
            }
            checks.add(() -> assertEquals(2, ok(host.getattr(link)).get("type"), "the link itself is shown"));
        }
        checks.add(() -> assertEquals(FS_ERR_ACCES, error(host.getattr("/../" + outside.getFileName()))));
        checks.add(() -> assertEquals(FS_ERR_ACCES, error(host.getattr("/./mine"))));
        checks.add(() -> assertNotEquals(-1,
                error(host.call(FileSystemCallback.FS_OP_OPEN, "/file-link", "2")), "a link is not opened"));
        checks.add(() -> assertNotEquals(-1, error(host.truncate("/file-link", 0)), "nor truncated"));
        checks.add(() -> assertEquals(FS_ERR_ACCES, error(host.call(FileSystemCallback.FS_OP_READDIR, "/abs", null))));
        assertAll(checks);

        assertEquals("secret", Files.readString(outside.resolve("secret")));
        assertEquals(List.of("secret"), List.of(outside.toFile().list()));
        assertEquals(outside.toString(), ok(host.store.readLink("/abs", 4096)).get("linkPath"));
    }

    /**
     * Names and link targets that are not valid UTF-8 arrive as the bridge spells them (U+DC80 +
     * byte for a byte that is not part of valid UTF-8), and are the very bytes on disk.
     */
    @Test
    void namesThatAreNotUtf8AreTheBytesOnDisk() throws Exception {
        String[][] cases = {  // the bridge's string, its bytes in hexadecimal
            {"x\uDCFF", "78ff"},  // a byte that starts no sequence
            {"\uDCC3(", "c328"},  // a lead byte without its continuation
            {"\uDCED\uDCA0\uDC80", "eda080"},  // an encoded surrogate
            {"\uDCC0\uDCAF", "c0af"},  // an overlong '/'
            {"caf\u00e9 \uD83D\uDE00", "636166c3a920f09f9880"},  // valid UTF-8, as it always was
        };
        List<Executable> checks = new ArrayList<>();
        for (String[] c : cases) {
            String name = c[0];
            String hex = c[1];
            checks.add(() -> {
                host.file("/" + name, hex);
                assertEquals(List.of(hex + " -> "), disk(), "created as the very bytes");
                assertEquals((long) hex.length(), ok(host.getattr("/" + name)).get("size"));
                assertEquals(hex, host.text("/" + name));
                assertEquals(List.of(".", "..", name), sorted(host.children("/")));
                ok(host.rename("/" + name, "/" + name + "!"));
                ok(host.symlink("/link", name));
                assertEquals(sorted(List.of(hex + "21 -> ", "6c696e6b -> " + hex)), disk(),
                        "renamed, and a link to it");
                assertEquals(name, ok(host.store.readLink("/link", 4096)).get("linkPath"));
                ok(host.delete("/" + name + "!"));
                ok(host.delete("/link"));
                assertEquals(List.of(), disk(), "removed by the same name");
            });
        }
        assertAll(checks);
    }

    /** The entries of the served directory as their bytes on disk: "name -> link target" in hexadecimal. */
    private List<String> disk() throws Exception {
        Process find = new ProcessBuilder("find", served.toString(), "-mindepth", "1", "-printf", "%f\\0%l\\0").start();
        byte[] out = find.getInputStream().readAllBytes();
        assertEquals(0, find.waitFor());
        List<String> fields = new ArrayList<>();
        for (int from = 0, to; from < out.length; from = to + 1) {
            for (to = from; out[to] != 0; ++to) {
            }
            fields.add(HexFormat.of().formatHex(out, from, to));
        }
        List<String> entries = new ArrayList<>();
        for (int i = 0; i < fields.size(); i += 2) {
            entries.add(fields.get(i) + " -> " + fields.get(i + 1));
        }
        return sorted(entries);
    }

    @Test
    void modesAndSpecialFilesAreShownAsTheContractCan() throws Exception {
        Path ro = served.resolve("ro");
        Files.writeString(ro, "x");
        Files.setPosixFilePermissions(ro, PosixFilePermissions.fromString("r--r--r--"));
        assertEquals(false, ok(host.getattr("/ro")).get("writable"));
        assertEquals(true, ok(host.getattr("/")).get("writable"));

        Process mkfifo = new ProcessBuilder("mkfifo", served.resolve("pipe").toString()).start();
        assertEquals(0, mkfifo.waitFor());
        assertEquals(404, status(host.getattr("/pipe")), "a pipe is not served");
        assertFalse(host.children("/").contains("pipe"));
    }

    /**
     * A pipe, a socket or a device on disk is neither opened (a pipe would keep the request waiting
     * for a writer) nor changed nor replaced: it is still there, and not the store's to touch.
     */
    @Test
    void entriesThatAreNotServedAreLeftAlone() throws Exception {
        Path pipe = served.resolve("pipe");
        Process mkfifo = new ProcessBuilder("mkfifo", pipe.toString()).start();
        assertEquals(0, mkfifo.waitFor());
        host.file("/plain", "plain");

        record Case(String what, Supplier<Map<String, Object>> request, int error) {}
        int open = FileSystemCallback.FS_OP_OPEN;
        List<Case> cases = List.of(
                new Case("open for reading", () -> host.call(open, "/pipe", "0"), FS_ERR_NXIO),
                new Case("open for writing", () -> host.call(open, "/pipe", "1"), FS_ERR_NXIO),
                new Case("truncate", () -> host.truncate("/pipe", 0), FS_ERR_NXIO),
                new Case("utimens", () -> host.utimens("/pipe", 1000, 1000), FS_ERR_NXIO),
                new Case("create over it",
                        () -> host.call(FileSystemCallback.FS_OP_CREATE, "/pipe", null), FS_ERR_EXIST),
                new Case("rename onto it", () -> host.rename("/plain", "/pipe"), FS_ERR_ACCES),
                new Case("list it",
                        () -> host.call(FileSystemCallback.FS_OP_READDIR, "/pipe", null), FS_ERR_IO),
                new Case("walk through it", () -> host.getattr("/pipe/x"), Host.NOT_FOUND));
        List<Executable> checks = new ArrayList<>();
        for (Case c : cases) {
            Duration limit = Duration.ofSeconds(5);
            checks.add(() -> assertEquals(c.error(),
                    assertTimeoutPreemptively(limit, () -> error(c.request().get()), c.what()), c.what()));
        }
        assertAll(checks);
        assertTrue(Files.readAttributes(pipe, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS).isOther(),
                "still the pipe");
        assertEquals("plain", Files.readString(served.resolve("plain")));
    }

    /** The path is walked one name at a time, so its length on disk is not bounded by PATH_MAX. */
    @Test
    void pathsLongerThanPathMax() throws IOException {
        StringBuilder path = new StringBuilder();
        String name = "d".repeat(250);
        while (path.length() <= 4096) {
            path.append('/').append(name);
            ok(host.mkdir(path.toString()));
        }
        String file = path + "/f";
        host.file(file, "deep");
        assertEquals("deep", host.text(file));
        assertEquals(4L, ok(host.getattr(file)).get("size"));
        ok(host.rename(file, path + "/g"));
        ok(host.symlink(path + "/l", "g"));
        assertEquals("g", ok(host.store.readLink(path + "/l", 4096)).get("linkPath"));
        assertEquals(List.of(".", "..", "g", "l"), sorted(host.children(path.toString())));
        ok(host.delete(path + "/l"));
        ok(host.delete(path + "/g"));
        for (String dir = path.toString(); !dir.isEmpty(); dir = dir.substring(0, dir.lastIndexOf('/'))) {
            ok(host.delete(dir));
        }
    }

    @Test
    void statfsReportsTheUnderlyingFileStore() throws IOException {
        Map<String, Object> fs = ok(host.call(FileSystemCallback.FS_OP_STATFS, "/", null));
        assertEquals(Files.getFileStore(served).getTotalSpace() / 1024, fs.get("size"));
    }

    @Test
    void lengtheningLeavesAHole() throws IOException {
        host.file("/f", "abc");
        ok(host.truncate("/f", 10));
        byte[] expected = {'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0};
        assertArrayEquals(expected, Files.readAllBytes(served.resolve("f")));
    }
}
