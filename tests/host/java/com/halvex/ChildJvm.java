package com.halvex;

import java.net.URISyntaxException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/** A main class of these tests run in a JVM of its own: the same java, the given host classes. */
public final class ChildJvm {
    private ChildJvm() {}

    /** `java OPTIONS -cp HOSTJAR:TESTS MAIN ARGS`, its input empty. */
    public static ProcessBuilder command(Path hostJar, List<String> options, Class<?> main, String... args) {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.addAll(options);
        command.addAll(List.of("-cp", hostJar + ":" + location(main), main.getName()));
        command.addAll(List.of(args));
        return new ProcessBuilder(command).redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null")));
    }

    /** The jar (or folder) that `c` was loaded from. */
    public static Path location(Class<?> c) {
        try {
            return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI());
        } catch (URISyntaxException e) {
            throw new IllegalStateException(e);
        }
    }
}
