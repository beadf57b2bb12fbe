package com.halvex.filesystem;

import static com.halvex.filesystem.Host.ok;

import java.util.List;

/**
 * What each kind of entry takes of the heap, against what the memory store counts for it: run by
 * {@link MemoryStoreTest} in a JVM of its own. One line per kind; a count below the heap, or far
 * above it, ends the JVM with a status other than 0.
 */
public final class MeasureEntryCosts {
    private static final int ENTRIES = 20_000;
    /** The count may exceed the heap by this much: the costs are rounded up, and a 32-bit VM's smaller. */
    private static final double MOST_ABOVE = 1.25;

    private interface Maker {
        void make(Host host, int i);
    }

    private record Kind(String label, Maker maker) {}

    private MeasureEntryCosts() {}

    public static void main(String[] args) {
        String wide = "\u03b1".repeat(100);
        List<Kind> kinds = List.of(
                new Kind("empty file, name of 8", (h, i) -> file(h, name(i, ""), 0)),
                new Kind("empty file, name of 108", (h, i) -> file(h, name(i, "n".repeat(100)), 0)),
                new Kind("empty file, name of 108, not Latin-1", (h, i) -> file(h, name(i, wide), 0)),
                new Kind("file of 1 byte", (h, i) -> file(h, name(i, ""), 1)),
                new Kind("file of 300 bytes", (h, i) -> file(h, name(i, ""), 300)),
                new Kind("directory", (h, i) -> ok(h.mkdir(name(i, "")))),
                new Kind("link, target of 100", (h, i) -> ok(h.symlink(name(i, ""), "t".repeat(100)))),
                new Kind("empty file renamed to a name of 108", (h, i) -> {
                    file(h, name(i, ""), 0);
                    ok(h.rename(name(i, ""), name(i, "r".repeat(100))));
                }));
        boolean fits = true;
        for (Kind kind : kinds) {
            fill(kind, 1000);  // warms up, so that the figures hold no class or code of the first use
            double[] costs = fill(kind, ENTRIES);
            double ratio = costs[1] / costs[0];
            System.out.printf("%-40s heap %5.0f bytes, counted %5.0f (%.2f)%n", kind.label, costs[0], costs[1], ratio);
            fits &= ratio >= 1 && ratio <= MOST_ABOVE;
        }
        System.out.println(System.getProperty("java.vm.name") + ", " + System.getProperty("os.arch"));
        if (!fits) {
            System.exit(1);
        }
    }

    /** The heap's growth and the store's count per entry, for `entries` of a kind. */
    private static double[] fill(Kind kind, int entries) {
        MemoryStore store = new MemoryStore(Long.MAX_VALUE / 2);
        Host host = new Host(store);
        long before = heapInUse();
        for (int i = 0; i < entries; ++i) {
            kind.maker.make(host, i);
        }
        long grown = heapInUse() - before;
        double[] costs = {(double) grown / entries, (double) store.usedBytes() / entries};
        ok(host.getattr("/"));  // the store stays reachable until here
        return costs;
    }

    private static String name(int i, String tail) {
        return String.format("/%07d%s", i, tail);
    }

    private static void file(Host host, String path, int length) {
        String handle = host.create(path);
        if (length > 0) {
            ok(host.write(handle, new byte[length], 0));
        }
        host.release(path, handle);
    }

    /** The heap in use after collections, the least of a few. */
    private static long heapInUse() {
        Runtime runtime = Runtime.getRuntime();
        long least = Long.MAX_VALUE;
        for (int i = 0; i < 4; ++i) {
            System.gc();
            least = Math.min(least, runtime.totalMemory() - runtime.freeMemory());
        }
        return least;
    }
}
