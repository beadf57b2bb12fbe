package com.halvex.cli;

import com.halvex.fuse.MountTable.Entry;
import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Optional;
import java.util.function.Supplier;

/** What the system's mount table ({@link com.halvex.fuse.MountTable}) tells about a path named on the command line. */
final class MountTable {
    /** A FUSE mount whose server is gone, and the system's words for what statfs on it met. */
    record DeadMount(Path mountPoint, String reason) {}

    private MountTable() {}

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
        for (Entry e : com.halvex.fuse.MountTable.entries()) {
            if (e.fuse() && e.mountPoint().startsWith(root) && !e.mountPoint().equals(root)) {
                probe(e, () -> TimeLimit.notResponding(role, root, Optional.of(e), " holds "));
            }
        }
    }

    /** The mount that holds `where` (or is mounted on it), if the table lists one. */
    static Optional<Entry> holder(Path where) {
        return com.halvex.fuse.MountTable.holder(where);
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
}
