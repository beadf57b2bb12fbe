package com.halvex.fuse;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;

/** The kernel's mount table as this process sees it ({@code /proc/self/mounts}). */
public final class MountTable {
    private static final Path MOUNTS = Path.of("/proc/self/mounts");

    /**
     * One mounted filesystem.
     *
     * @param source what is mounted (a FUSE mount's file system name)
     * @param mountPoint where it is mounted
     * @param type the filesystem type ("fuse", "ext4", ...)
     */
    public record Entry(String source, Path mountPoint, String type) {
        /**
         * Whether this is a FUSE mount.
         *
         * @return true for the types fuse, fuseblk and fuse.*
         */
        public boolean fuse() {
            return type.equals("fuse") || type.equals("fuseblk") || type.startsWith("fuse.");
        }
    }

    private MountTable() {}

    /**
     * Every mount in the table, in its order (a later mount may cover an earlier one); empty when
     * the table cannot be read. Names are decoded from the table's octal escapes ({@code \040}
     * for a space) and read as UTF-8.
     *
     * @return the entries
     */
    public static List<Entry> entries() {
        List<Entry> entries = new ArrayList<>();
        List<String> lines;
        try {
            lines = Files.readAllLines(MOUNTS, StandardCharsets.ISO_8859_1);
        } catch (IOException e) {
            return entries;  // no table: nothing is known to be mounted
        }
        for (String line : lines) {
            String[] fields = line.split(" ");
            try {
                entries.add(new Entry(unescape(fields[0]), Path.of(unescape(fields[1])), fields[2]));
            } catch (ArrayIndexOutOfBoundsException | InvalidPathException e) {
                // not a line this JVM can name: no path it was given
            }
        }
        return entries;
    }

    /**
     * The newest mount on exactly {@code mountPoint}.
     *
     * @param mountPoint an absolute, normalised path
     * @return the mount, if the table lists one
     */
    public static Optional<Entry> at(Path mountPoint) {
        Entry found = null;
        for (Entry e : entries()) {
            if (e.mountPoint().equals(mountPoint)) {
                found = e;
            }
        }
        return Optional.ofNullable(found);
    }

    /**
     * Whether the table lists {@code mountPoint} as a mount point.
     *
     * @param mountPoint an absolute, normalised path
     * @return true when something is mounted there
     */
    public static boolean isMounted(Path mountPoint) {
        return at(mountPoint).isPresent();
    }

    /**
     * The innermost mount that holds {@code where} (or is mounted on it).
     *
     * @param where an absolute, normalised path
     * @return the mount, if the table lists one
     */
    public static Optional<Entry> holder(Path where) {
        Entry holder = null;
        for (Entry e : entries()) {
            if (where.startsWith(e.mountPoint())
                    && (holder == null || e.mountPoint().startsWith(holder.mountPoint()))) {
                holder = e;  // later lines are mounted over earlier ones
            }
        }
        return Optional.ofNullable(holder);
    }

    /** A table field: raw bytes (read as Latin-1) with octal escapes such as \040 for a space. */
    private static String unescape(String field) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (int i = 0; i < field.length(); ++i) {
            char c = field.charAt(i);
            if (c == '\\' && isOctal(field, i + 1)) {
                bytes.write(Integer.parseInt(field.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                bytes.write(c);
            }
        }
        return bytes.toString(StandardCharsets.UTF_8);
    }

    private static boolean isOctal(String field, int from) {
        return from + 3 <= field.length() && field.substring(from, from + 3).matches("[0-7]{3}");
    }
}
