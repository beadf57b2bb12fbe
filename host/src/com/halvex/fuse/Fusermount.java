package com.halvex.fuse;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/** libfuse's unmount tool: fusermount (libfuse 2), or fusermount3 where only libfuse 3's tools are. */
final class Fusermount {
    private Fusermount() {}

    /** The tool on PATH, or null when neither is. */
    static String program() {
        for (String program : new String[] {"fusermount", "fusermount3"}) {
            for (String dir : System.getenv().getOrDefault("PATH", "").split(":")) {
                if (!dir.isEmpty() && Files.isExecutable(Path.of(dir, program))) {
                    return program;
                }
            }
        }
        return null;
    }

    /**
     * Detaches the FUSE mount on {@code mountPoint} lazily ({@code fusermount -uz}): nothing new
     * reaches it, and the files still open through it are served until they are closed.
     */
    static void detach(Path mountPoint) throws MountException {
        String program = program();
        if (program == null) {
            throw missing(mountPoint);
        }
        try {
            Process p = new ProcessBuilder(program, "-uz", mountPoint.toString()).redirectErrorStream(true).start();
            String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
            if (p.waitFor() != 0) {
                throw new MountException(MountException.Reason.UNMOUNT_FAILED, mountPoint,
                        program + " -uz " + mountPoint + " failed: " + output);
            }
        } catch (IOException e) {
            throw new MountException(MountException.Reason.UNMOUNT_FAILED, mountPoint,
                    "cannot run " + program + " to unmount " + mountPoint + ": " + e.getMessage());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new MountException(MountException.Reason.UNMOUNT_FAILED, mountPoint,
                    "interrupted while unmounting " + mountPoint);
        }
    }

    static MountException missing(Path mountPoint) {
        return new MountException(MountException.Reason.NO_FUSERMOUNT, mountPoint,
                "fusermount is not on PATH, nor fusermount3: install the fuse or the fuse3 package");
    }
}
