package com.halvex.cli;

import com.halvex.filesystem.DirectoryStore;
import com.halvex.filesystem.HostStore;
import com.halvex.filesystem.MemoryStore;
import com.halvex.filesystem.TracingStore;
import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import java.util.Locale;

/** `tessaline mount`: serves a store at a mount point until a stop, then unmounts. */
final class MountCommand {
    static final Options OPTIONS = new Options("mount", "MOUNTPOINT",
            "Mounts a store at MOUNTPOINT (an empty directory) and serves it until Ctrl-C, SIGTERM or\n"
            + "an unmount from outside; files still open are served until they are closed.")
            .value("--store", "memory|DIR", "what to serve: a memory store (the default) or the directory DIR")
            .value("--attach", "MODE", "worker (the default here): threads stay attached, 128 KiB writes;"
                    + " request: attached per request, 4 KiB writes", "worker", "request")
            .flag("--trace", "print every host call and its answer")
            .flag("--force", "clear a dead mount left on MOUNTPOINT first");

    private MountCommand() {}

    static void run(List<String> args) throws CliError {
        Options.Parsed parsed = OPTIONS.parse(args);
        if (parsed.helpAsked()) {
            System.out.print(OPTIONS.help());
            return;
        }
        if (parsed.operands().size() != 1) {
            throw OPTIONS.usage(parsed.operands().isEmpty() ? "mount needs a mount point"
                    : "unexpected argument " + parsed.operands().get(1));
        }
        String mountPoint = parsed.operands().get(0);
        String storeName = parsed.value("--store", "memory");
        Mount.Attach attach = Mount.Attach.valueOf(parsed.value("--attach", "worker").toUpperCase(Locale.ROOT));
        HostStore store = store(storeName);
        if (store instanceof DirectoryStore directory) {
            refuseNesting(Path.of(mountPoint), directory.root());
        }
        if (parsed.has("--trace")) {
            store = new TracingStore(store, System.out::println);
        }
        OpenFiles files = new OpenFiles(store);
        // before the mount, so that a stop asked for while it comes up takes it down once it is up
        StopSignals stops = StopSignals.install(() -> {
            System.err.println("tessaline: stopped at once: " + count(files.count(), "open file") + " cut off");
            System.exit(1);
        });
        Mount mount = Mount.start(Path.of(mountPoint), files, parsed.has("--force"), attach);
        System.err.println("tessaline: serving the " + describe(storeName) + " at " + mount.mountPoint()
                + "; Ctrl-C unmounts");
        serve(mount, files, stops);
    }

    /**
     * Serves until a stop is asked for or the mount is unmounted from outside, then serves the
     * files still open until they are closed, so that a stop never cuts a writer off.
     */
    private static void serve(Mount mount, OpenFiles files, StopSignals stops) {
        boolean detached = mount.awaitStop(stops::asked);
        stops.ask();  // from here on, a signal stops at once
        String gone = detached ? "detached " + mount.mountPoint() : mount.mountPoint() + " was unmounted from outside";
        int open = files.count();
        if (open > 0 && Mount.bridgeServes()) {
            System.err.println("tessaline: " + gone + ": serving " + count(open, "open file") + " until "
                    + (open == 1 ? "it is" : "they are") + " closed; Ctrl-C or SIGTERM stops at once");
            Mount.awaitClosed(files::count);
        } else if (!detached) {
            System.err.println("tessaline: " + gone);
        }
        if (detached) {
            System.err.println("tessaline: unmounted " + mount.mountPoint());
        }
    }

    private static String count(int n, String what) {
        return n + " " + what + (n == 1 ? "" : "s");
    }

    private static HostStore store(String name) throws CliError {
        if (name.equals("memory")) {
            return new MemoryStore();
        }
        Path dir = Places.directory("store directory", Path.of(name));
        try {
            return TimeLimit.within("store directory", dir, () -> new DirectoryStore(dir));
        } catch (IOException e) {
            throw new CliError("cannot serve " + dir + ": " + Places.reason(e));
        }
    }

    /** A mount inside the directory it serves would serve itself, without end. */
    private static void refuseNesting(Path mountPoint, Path served) throws CliError {
        Path absolute = mountPoint.toAbsolutePath().normalize();
        Path where;
        try {
            where = TimeLimit.within("mount point", absolute, absolute::toRealPath);
        } catch (IOException e) {
            return;  // the mount checks report a missing mount point
        }
        if (where.startsWith(served)) {
            throw new CliError("mount point " + where + " lies inside the served directory " + served);
        }
    }

    private static String describe(String storeName) {
        return storeName.equals("memory") ? "memory store" : "directory " + Path.of(storeName).toAbsolutePath();
    }
}
