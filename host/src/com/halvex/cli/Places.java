package com.halvex.cli;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.Optional;

/**
 * Directories named on the command line, checked by asking the system for them, so that a
 * failure is reported as what it is: a missing name, something that is not a directory, a dead
 * mount or one that does not answer on the way, or the system's own error.
 */
final class Places {
    private Places() {}

    /** The absolute, normalised `dir` when it is a directory; else a one-line error naming `role`. */
    static Path directory(String role, Path dir) throws CliError {
        Path where = dir.toAbsolutePath().normalize();
        refuseDeadMount(role, where, Optional.empty());
        BasicFileAttributes attributes;
        try {
            attributes = TimeLimit.within(role, where, () -> Files.readAttributes(where, BasicFileAttributes.class));
        } catch (NoSuchFileException e) {
            throw new CliError(role + " " + where + " does not exist");
        } catch (IOException e) {
            throw new CliError(role + " " + where + " cannot be reached: " + reason(e));
        }
        if (!attributes.isDirectory()) {
            throw new CliError(role + " " + where + " is not a directory");
        }
        return where;
    }

    /** The real path of `dir`, within the time limit; else a one-line error naming `role`. */
    static Path realPath(String role, Path dir) throws CliError {
        try {
            return TimeLimit.within(role, dir, dir::toRealPath);
        } catch (IOException e) {
            throw new CliError(role + " " + dir + " cannot be reached: " + reason(e));
        }
    }

    /**
     * Refuses `where` when a dead mount holds it, saying what clears the mount; `hint` adds a
     * second way for a dead mount on `where` itself.
     */
    static void refuseDeadMount(String role, Path where, Optional<String> hint) throws CliError {
        Optional<MountTable.DeadMount> dead = MountTable.deadMountHolding(role, where);
        if (dead.isEmpty()) {
            return;
        }
        Path mount = dead.get().mountPoint();
        String what = mount.equals(where) ? " is a dead mount" : " lies in the dead mount " + mount;
        throw new CliError(role + " " + where + what + ", whose server is gone (" + dead.get().reason()
                + "): fusermount -uz " + mount + " clears it"
                + (mount.equals(where) ? hint.map(h -> ", or " + h).orElse("") : ""));
    }

    /** The system's words for a failure, without the path that the message already names. */
    static String reason(IOException e) {
        if (e instanceof AccessDeniedException) {
            return "permission denied";
        }
        if (e instanceof FileSystemException failure && failure.getReason() != null) {
            return failure.getReason();
        }
        return e.getMessage() != null ? e.getMessage() : e.toString();
    }
}
