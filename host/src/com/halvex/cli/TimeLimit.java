package com.halvex.cli;

import com.halvex.fuse.MountTable.Entry;
import java.io.IOException;
import java.nio.file.Path;
import java.util.Optional;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.Supplier;

/**
 * Checks of paths that may lie in a FUSE mount, each run with a time limit. A mount whose server
 * is stopped or hangs never answers, and the thread that asks waits with it, unkillably for as
 * long as the server does: so each check runs on a thread of its own, and when no answer has come
 * in time the user learns which mount does not answer and what clears it. A thread left waiting
 * is a daemon and ends with the VM.
 */
final class TimeLimit {
    /** Seconds a check may take; the system property tessaline.responseLimit sets another. */
    static final long SECONDS = Long.getLong("tessaline.responseLimit", 5);

    /** A file-system call. */
    interface Check<T> {
        T run() throws IOException;
    }

    private TimeLimit() {}

    /** The result of `check`, or a one-line error naming `role`, `where` and the mount that holds it. */
    static <T> T within(String role, Path where, Check<T> check) throws IOException, CliError {
        return within(check, () -> notResponding(role, where, MountTable.holder(where), " lies in "));
    }

    /** The result of `check`, or the error `silence` makes when none has come in time. */
    static <T> T within(Check<T> check, Supplier<CliError> silence) throws IOException, CliError {
        FutureTask<T> task = new FutureTask<>(check::run);
        Thread thread = new Thread(task, "tessaline check");
        thread.setDaemon(true);
        thread.start();
        try {
            return task.get(SECONDS, TimeUnit.SECONDS);
        } catch (TimeoutException e) {
            throw silence.get();
        } catch (ExecutionException e) {
            if (e.getCause() instanceof IOException cause) {
                throw cause;
            }
            if (e.getCause() instanceof RuntimeException cause) {
                throw cause;
            }
            throw new IllegalStateException(e.getCause());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new CliError("interrupted");
        }
    }

    /**
     * The error for `where` when the mount `holder` gives no answer; `relation` says how `where`
     * stands to it when it is not the mount point itself (" lies in ", " holds ").
     */
    static CliError notResponding(String role, Path where, Optional<Entry> holder, String relation) {
        String silence = " is not responding (no answer in " + SECONDS + " s";
        if (holder.isEmpty() || !holder.get().fuse()) {
            return new CliError(role + " " + where + silence + ")");
        }
        Path mount = holder.get().mountPoint();
        String what = mount.equals(where) ? " is a FUSE mount that" : relation + "the FUSE mount " + mount + ", which";
        return new CliError(role + " " + where + what + silence + "; is its server stopped?): fusermount -uz "
                + mount + " detaches it, then resume (kill -CONT) or end the process that serves it");
    }
}
