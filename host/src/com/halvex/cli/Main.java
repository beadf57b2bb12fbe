package com.halvex.cli;

import java.util.Arrays;
import java.util.List;

/** The command line: mount a store, watch folders, or take the demo tour. */
public final class Main {
    private static final Options DEMO = new Options("demo", "",
            "Mounts a memory store and watches a folder in temporary directories, runs a few shell\n"
            + "commands in each and shows the host calls and the events they caused.");

    private static final String HELP = String.join("\n",
            "usage: tessaline COMMAND [OPTION]... [ARGUMENT]...",
            "",
            "Commands:",
            "  mount MOUNTPOINT     serve a store as a FUSE filesystem at MOUNTPOINT",
            "  unmount MOUNTPOINT   unmount the FUSE mount at MOUNTPOINT",
            "  watch DIR...         print every change in the folder trees DIR...",
            "  demo                 take a short guided tour of both",
            "",
            "  tessaline COMMAND --help describes a command and its options;",
            "  tessaline --version prints the version.",
            "",
            "Exit status: 0 done, 1 failed (the message says why), 2 the command line is wrong.",
            "");

    private Main() {}

    /** Runs the command line in `args` and exits with its status. */
    public static void main(String[] args) {
        try {
            run(args);
            System.exit(0);  // without waiting for threads the bridge may still have attached
        } catch (CliError e) {
            System.err.println("tessaline: " + e.getMessage());
            System.exit(e.exitCode);
        } catch (LinkageError e) {  // the jar has no libraries for this JVM, or they do not load
            System.err.println("tessaline: cannot load the native libraries for "
                    + System.getProperty("os.arch") + ": " + e.getMessage());
            System.exit(1);
        }
    }

    private static void run(String[] args) throws CliError {
        if (args.length == 0) {
            throw new CliError("no command given (tessaline --help lists the commands)", 2);
        }
        List<String> rest = Arrays.asList(args).subList(1, args.length);
        switch (args[0]) {
            case "mount" -> MountCommand.run(rest);
            case "unmount" -> MountCommand.unmount(rest);
            case "watch" -> WatchCommand.run(rest);
            case "demo" -> demo(rest);
            case "help", "--help", "-h" -> System.out.print(HELP);
            case "--version" -> System.out.println("tessaline " + version());
            default -> throw new CliError("unknown command " + args[0] + " (tessaline --help lists the commands)", 2);
        }
    }

    private static void demo(List<String> args) throws CliError {
        Options.Parsed parsed = DEMO.parse(args);
        if (parsed.helpAsked()) {
            System.out.print(DEMO.help());
        } else if (!parsed.operands().isEmpty()) {
            throw DEMO.usage("demo takes no argument");
        } else {
            Demo.run(System.out);
        }
    }

    /** The version the jar's manifest names, or "unknown" for classes run outside the jar. */
    private static String version() {
        String version = Main.class.getPackage().getImplementationVersion();
        return version != null ? version : "unknown";
    }
}
