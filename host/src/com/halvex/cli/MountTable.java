package com.halvex.cli;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.function.Supplier;

/** The system's mount table (/proc/self/mounts), and what it tells about a path. */
final class MountTable {
    /** One mounted filesystem: where it is and its type ("fuse", "ext4", ...). */
    record Entry(Path mountPoint, String type) {
        boolean fuse() {
            return type.equals("fuse") || type.equals("fuseblk") || type.startsWith("fuse.");
        }
    }

    /** A FUSE mount whose server is gone, and the system's words for what statfs on it met. */
    record DeadMount(Path mountPoint, String reason) {}

    private MountTable() {}

    static List<Entry> entries() {
        List<Entry> entries = new ArrayList<>();
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/mounts"), StandardCharsets.ISO_8859_1)) {
                String[] fields = line.split(" ");
                try {
                    entries.add(new Entry(Path.of(unescape(fields[1])), fields[2]));
                } catch (ArrayIndexOutOfBoundsException | InvalidPathException e) {
                    // not a line this JVM can name: nothing given on our command line
                }
            }
        } catch (IOException e) {
            return entries;  // no table: nothing is known to be mounted
        }
        return entries;
    }

    /** Whether the mount table lists `where` as a mount point. */
    static boolean isMounted(Path where) {
        return entries().stream().anyMatch(e -> e.mountPoint().equals(where));
    }

    /**
     * The FUSE mount holding `where` (or mounted on it) whose server is gone, if there is one.
     * The kernel keeps such a mount until it is unmounted and answers every request that reaches
     * it with "Transport endpoint is not connected", while attributes it still caches keep
     * looking fine; statfs always goes to the server, so it tells a dead mount from a live one.
     * A mount that gives no answer within the time limit is an error naming `role` and `where`.
     */
    static Optional<DeadMount> deadMountHolding(String role, Path where) throws CliError {
        Optional<Entry> holder = holder(where);
        if (holder.isEmpty() || !holder.get().fuse()) {
            return Optional.empty();
        }
        return probe(holder.get(), () -> TimeLimit.notResponding(role, where, holder, " lies in "));
    }

    /**
     * Refuses `root` when a FUSE mount below it does not answer: walking into it would wait as
     * long as its server does.
     */
    static void refuseSilentMountsBelow(String role, Path root) throws CliError {
        for (Entry e : entries()) {
            if (e.fuse() && e.mountPoint().startsWith(root) && !e.mountPoint().equals(root)) {
                probe(e, () -> TimeLimit.notResponding(role, root, Optional.of(e), " holds "));
            }
        }
    }

    /** The mount that holds `where` (or is mounted on it), if the table lists one. */
    static Optional<Entry> holder(Path where) {
        Entry holder = null;
        for (Entry e : entries()) {
            if (where.startsWith(e.mountPoint())
                    && (holder == null || e.mountPoint().startsWith(holder.mountPoint()))) {
                holder = e;  // the innermost mount wins; later lines are mounted over earlier ones
            }
        }
        return Optional.ofNullable(holder);
    }

    /** statfs on the FUSE mount `mount` within the time limit: empty when it answers. */
    private static Optional<DeadMount> probe(Entry mount, Supplier<CliError> silence) throws CliError {
        try {
            TimeLimit.within(() -> Files.getFileStore(mount.mountPoint()).getTotalSpace(), silence);
            return Optional.empty();
        } catch (AccessDeniedException e) {
            return Optional.empty();  // another user's mount: alive, only not ours to use
        } catch (IOException e) {
            return Optional.of(new DeadMount(mount.mountPoint(), Places.reason(e)));
        }
    }

    /** A mount-table field: raw bytes (read as Latin-1) with octal escapes such as \040 for a space. */
    private static String unescape(String field) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (int i = 0; i < field.length(); ++i) {
            char c = field.charAt(i);
            if (c == '\\' && i + 3 < field.length() && field.substring(i + 1, i + 4).matches("[0-7]{3}")) {
                bytes.write(Integer.parseInt(field.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                bytes.write(c);
            }
        }
        return bytes.toString(StandardCharsets.UTF_8);
    }
}
