package com.halvex.cli;

import java.util.Arrays;
import java.util.List;

/** The command line: mount a store, watch folders, or take the demo tour. */
public final class Main {
    private static final Options DEMO = new Options("demo", "",
            "Mounts a memory store and watches a folder in temporary directories, runs a few shell\n"
            + "commands in each and shows the host calls and the events they caused.");

    /**
     * The global help, laid out as help2man reads it to make the manual page: what stands before
     * "Options:" is the description, with a subsection for each heading; "Options:" and
     * "Environment:" become sections of their own.
     */
    private static final String HELP = String.join("\n",
            "Usage: tessaline COMMAND [OPTION]... [ARGUMENT]...",
            "  or:  tessaline --help | --version",
            "Serve a store as a FUSE filesystem, print the changes in folder trees, or take",
            "a guided tour of both.",
            "",
            "Commands:",
            "  mount MOUNTPOINT     serve a store at MOUNTPOINT (an empty directory) until",
            "                       Ctrl-C or SIGTERM, then unmount; open files are served",
            "                       until they are closed",
            "  unmount DIR          detach the FUSE mount at DIR (lazily: it goes once unused)",
            "  watch DIR...         print every change in the folder trees DIR..., as",
            "                       folders 1, 2, ..., one line each, until Ctrl-C or SIGTERM",
            "  demo                 mount a memory store and watch a folder in temporary",
            "                       directories, and show what a few commands cause",
            "",
            "Run tessaline COMMAND --help for a command's options and what it prints.",
            "",
            "Mount options:",
            "      --store memory|DIR     a memory store (the default) or the directory DIR",
            "      --attach worker|request",
            "                       worker (the default): threads stay attached, writes of",
            "                       up to 128 KiB; request: the libraries' defaults",
            "      --trace                print every host call and its answer",
            "      --force                clear a dead mount left on MOUNTPOINT first",
            "      --no-big-writes        writes in 4 KiB requests",
            "      -o ro|fsname=NAME      mount read-only; name the mount NAME",
            "",
            "Watch options:",
            "      --format text|json     aligned text (the default) or a JSON object a line",
            "",
            "Exit status:",
            "  0    done (mount: stopped and unmounted in order)",
            "  1    failed, with one line on standard error that says why (mount: a second",
            "       Ctrl-C or SIGTERM stopped it at once)",
            "  2    the command line is wrong",
            "  130  watch ended by Ctrl-C (143: by SIGTERM), as a signal ends a process",
            "",
            "Options:",
            "  -h, --help           print this help and exit",
            "      --version        print the version and exit",
            "",
            "Environment:",
            "  TESSALINE_JAVA       the java to run (default: $JAVA_HOME/bin/java, else the",
            "                       java on the PATH); a 32-bit one runs the i386 libraries",
            "  TESSALINE_JAVA_OPTS  options for that JVM, split at spaces, e.g.",
            "                       -Dtessaline.responseLimit=SECONDS (how long a check of a",
            "                       path waits for a FUSE mount, 5 s by default),",
            "                       -Dhalvex.libfuse=2|3 (the libfuse to use),",
            "                       -Dhalvex.native.dir=DIR (where the jar's libraries are",
            "                       unpacked), -Xmx256m",
            "  TESSALINE_JAR        the jar to run (default: share/java/tessaline.jar beside",
            "                       the command's bin folder, /usr/share/java/tessaline.jar",
            "                       for /usr/bin/tessaline; in a checkout,",
            "                       build/dist/tessaline.jar)",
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
