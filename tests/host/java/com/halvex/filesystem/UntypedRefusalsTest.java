package com.halvex.filesystem;

import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ACCES;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_EXIST;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_ISDIR;
import static com.halvex.filesystem.FileSystemCallback.FS_ERR_NOSPC;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.halvex.ChildJvm;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The directory store's answers do not hang on the language of the system's messages. */
class UntypedRefusalsTest {
    @TempDir
    Path small;

    @TempDir
    Path readOnly;

    @TempDir
    Path locales;

    @BeforeEach
    void mountStores() throws Exception {
        run("mount", "-t", "tmpfs", "-o", "size=1m", "none", small.toString());
        run("mount", "-t", "tmpfs", "-o", "ro", "none", readOnly.toString());
    }

    @AfterEach
    void unmountStores() throws Exception {
        run("umount", "-l", small.toString());
        run("umount", "-l", readOnly.toString());
    }

    @Test
    void sameAnswersInEnglishAndGerman() throws Exception {
        // a locale of our own, so the test needs no locale installed; glibc's translations are
        run("localedef", "-i", "de_DE", "-f", "UTF-8", locales.resolve("de_DE.UTF-8").toString());
        String expected = String.join("\n",
                "a file renamed onto a directory: " + FS_ERR_ISDIR,
                "a directory renamed onto a full one: " + FS_ERR_EXIST,
                "a directory created as a file: " + FS_ERR_ISDIR,
                "mkdir on a read-only store: " + FS_ERR_ACCES,
                "a write beyond the free space: " + FS_ERR_NOSPC) + "\n";
        List<String> words = new ArrayList<>();
        for (String locale : List.of("C.UTF-8", "de_DE.UTF-8")) {
            run("sh", "-c", "rm -rf " + small + "/*");
            String output = refusals(locale);
            int last = output.lastIndexOf("the system's words: ");
            assertEquals(expected, output.substring(0, last), locale);
            words.add(output.substring(last));
        }
        assertNotEquals(words.get(0), words.get(1), "the messages were not translated: nothing was tried");
    }

    private String refusals(String locale) throws Exception {
        ProcessBuilder child = ChildJvm.command(ChildJvm.location(DirectoryStore.class),
                List.of("--add-opens", "java.base/sun.nio.fs=ALL-UNNAMED"),
                UntypedRefusals.class, small.toString(), readOnly.toString());
        child.environment().put("LOCPATH", locales.toString());
        child.environment().put("LC_ALL", locale);
        Process p = child.redirectErrorStream(true).start();
        String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), output);
        return output;
    }

    private static void run(String... command) throws Exception {
        assertEquals(0, new ProcessBuilder(command).inheritIO().start().waitFor(), String.join(" ", command));
    }
}
