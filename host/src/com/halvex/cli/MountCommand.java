package com.halvex.cli;

import com.halvex.filesystem.DirectoryStore;
import com.halvex.filesystem.HostStore;
import com.halvex.filesystem.MemoryStore;
import com.halvex.filesystem.ReadOnlyView;
import com.halvex.filesystem.TracingStore;
import com.halvex.fuse.FuseMount;
import com.halvex.fuse.MountException;
import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/** `tessaline mount`: serves a store at a mount point until a stop, then unmounts; and `tessaline unmount`. */
final class MountCommand {
    static final Options OPTIONS = new Options("mount", "MOUNTPOINT",
            "Mounts a store at MOUNTPOINT (an empty directory) and serves it until Ctrl-C, SIGTERM or\n"
            + "an unmount from outside; files still open are served until they are closed.")
            .value("--store", "memory|DIR", "what to serve: a memory store (the default) or the directory DIR")
            .value("--attach", "MODE", "worker (the default here): threads stay attached, 128 KiB writes;"
                    + " request: attached per request, 4 KiB writes", "worker", "request")
            .flag("--no-big-writes", "writes in 4 KiB requests in worker mode too"
                    + " (-Dhalvex.fuse.bigWrites in TESSALINE_JAVA_OPTS also chooses)")
            .repeated("-o", "OPTIONS", "mount options, separated by commas: ro (read-only: every change"
                    + " fails with \"Read-only file system\"), rw (the default), fsname=NAME (the name the"
                    + " mount table shows)")
            .flag("--trace", "print every host call and its answer")
            .flag("--force", "clear a dead mount left on MOUNTPOINT first");

    static final Options UNMOUNT = new Options("unmount", "MOUNTPOINT",
            "Unmounts the FUSE mount at MOUNTPOINT lazily, whichever process serves it: nothing new\n"
            + "reaches it, and files still open through it are served until they are closed.");

    /**
     * Mount options that the library sets itself, each with why, so that a user who asks for one
     * learns that it is taken care of rather than that it is unknown.
     */
    private static final Map<String, String> FIXED = Map.ofEntries(
            Map.entry("allow_other", "it is left off: a mount is for the user who made it alone"),
            Map.entry("allow_root", "it is left off: a mount is for the user who made it alone"),
            Map.entry("default_permissions", "it is left off: the stores carry no modes for the kernel to check"),
            Map.entry("attr_timeout", "the kernel keeps attributes for 60 s"),
            Map.entry("entry_timeout", "the kernel keeps names as libfuse's default says"),
            Map.entry("negative_timeout", "the kernel keeps names as libfuse's default says"),
            Map.entry("noforget", "the bridge numbers the inodes itself, so that a number lasts as long as its file"),
            Map.entry("remember", "the bridge numbers the inodes itself, so that a number lasts as long as its file"),
            Map.entry("use_ino", "the bridge numbers the inodes itself, so that a number lasts as long as its file"),
            Map.entry("big_writes", "--attach and --no-big-writes choose the write size"),
            Map.entry("max_write", "--attach and --no-big-writes choose the write size"),
            Map.entry("max_read", "reads are as large as the kernel sends them"),
            Map.entry("sync_read", "reads are sent one at a time"),
            Map.entry("async_read", "reads are sent one at a time"),
            Map.entry("nonempty", "a mount point must be empty, so that nothing is hidden under the mount"));

    private MountCommand() {}

    static void run(List<String> args) throws CliError {
        Options.Parsed parsed = OPTIONS.parse(args);
        if (parsed.helpAsked()) {
            System.out.print(OPTIONS.help());
            return;
        }
        String mountPoint = onlyOperand(OPTIONS, parsed, "mount needs a mount point");
        String storeName = parsed.value("--store", "memory");
        FuseMount.Attach attach = FuseMount.Attach.valueOf(parsed.value("--attach", "worker").toUpperCase(Locale.ROOT));
        HostStore store = store(storeName);
        if (store instanceof DirectoryStore directory) {
            refuseNesting(Path.of(mountPoint), directory.root());
        }
        if (parsed.has("--trace")) {
            store = new TracingStore(store, System.out::println);
        }
        MountOptions options = mountOptions(parsed.values("-o"));
        if (options.readOnly()) {
            store = new ReadOnlyView(store);  // the kernel refuses every change first, with EROFS
        }
        OpenFiles files = new OpenFiles(store);
        FuseMount.Builder builder = FuseMount.builder(files).clearDeadMount(parsed.has("--force")).attach(attach)
                .readOnly(options.readOnly());
        if (options.fsName() != null) {
            builder.fsName(options.fsName());
        }
        if (parsed.has("--no-big-writes")) {
            builder.bigWrites(false);
        } else if (System.getProperty("halvex.fuse.bigWrites") == null) {
            builder.bigWrites(attach == FuseMount.Attach.WORKER);
        }  // else the user's own -Dhalvex.fuse.bigWrites holds
        // before the mount, so that a stop asked for while it comes up takes it down once it is up
        StopSignals stops = StopSignals.install(() -> {
            System.err.println("tessaline: stopped at once: " + count(files.count(), "open file") + " cut off");
            System.exit(1);
        });
        Mount mount = Mount.start(Path.of(mountPoint), builder);
        System.err.println("tessaline: serving the " + describe(storeName) + (options.readOnly() ? " read-only" : "")
                + " at " + mount.mountPoint() + "; Ctrl-C unmounts");
        serve(mount, files, stops);
    }

    /** `tessaline unmount MOUNTPOINT`. */
    static void unmount(List<String> args) throws CliError {
        Options.Parsed parsed = UNMOUNT.parse(args);
        if (parsed.helpAsked()) {
            System.out.print(UNMOUNT.help());
            return;
        }
        Path mountPoint = Path.of(onlyOperand(UNMOUNT, parsed, "unmount needs a mount point"));
        try {
            FuseMount.unmount(mountPoint);
        } catch (MountException e) {
            throw new CliError(e.getMessage());
        }
        System.err.println("tessaline: unmounted " + mountPoint.toAbsolutePath().normalize());
    }

    private static String onlyOperand(Options options, Options.Parsed parsed, String missing) throws CliError {
        if (parsed.operands().size() != 1) {
            throw options.usage(parsed.operands().isEmpty() ? missing : "unexpected argument " + parsed.operands().get(1));
        }
        return parsed.operands().get(0);
    }

    /** What the -o options ask for: a read-only mount, and the name the mount table shows (null: the default). */
    private record MountOptions(boolean readOnly, String fsName) {}

    private static MountOptions mountOptions(List<String> given) throws CliError {
        boolean readOnly = false;
        String fsName = null;
        for (String list : given) {
            for (String option : list.split(",", -1)) {
                int equals = option.indexOf('=');
                String name = equals < 0 ? option : option.substring(0, equals);
                if (option.equals("ro") || option.equals("rw")) {
                    readOnly = option.equals("ro");
                } else if (name.equals("fsname") && equals >= 0) {
                    fsName = option.substring(equals + 1);
                } else if (FIXED.containsKey(name)) {
                    throw OPTIONS.usage("-o " + option + ": the library fixes this option (" + FIXED.get(name) + ")");
                } else {
                    throw OPTIONS.usage("-o " + (option.isEmpty() ? "\"\"" : option)
                            + " is not a mount option tessaline takes: ro, rw or fsname=NAME");
                }
            }
        }
        return new MountOptions(readOnly, fsName);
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
        if (open > 0 && mount.serving()) {
            System.err.println("tessaline: " + gone + ": serving " + count(open, "open file") + " until "
                    + (open == 1 ? "it is" : "they are") + " closed; Ctrl-C or SIGTERM stops at once");
            mount.awaitClosed(files::count);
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
