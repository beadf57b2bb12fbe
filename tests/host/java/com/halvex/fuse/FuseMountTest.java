package com.halvex.fuse;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.halvex.ChildJvm;
import com.halvex.filesystem.HostStore;
import com.halvex.filesystem.MemoryStore;
import com.halvex.fuse.MountException.Reason;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Real mounts through FuseMount: what each failure says, and mounts that come and go on their own. */
class FuseMountTest {
    private static final Duration PROMPTLY = Duration.ofSeconds(5);

    @TempDir
    Path tmp;

    private final HostStore store = new MemoryStore();
    private final List<FuseMount> made = new ArrayList<>();

    @AfterEach
    void unmountAll() throws MountException {
        for (FuseMount mount : made) {
            mount.close();
        }
    }

    private FuseMount mount(Path dir) throws MountException {
        FuseMount mount = FuseMount.builder(store).at(dir).mount();
        made.add(mount);
        return mount;
    }

    private Path dir(String name) throws IOException {
        return Files.createDirectories(tmp.resolve(name));
    }

    /** A way to be refused: where to mount and how the builder is set. */
    private interface Case {
        FuseMount.Builder prepare(FuseMount.Builder builder) throws Exception;
    }

    /**
     * Each obstacle is refused as its cause, before or without a mount, and well before the old
     * ten seconds of waiting for a mount that never comes; nothing is left mounted.
     */
    @Test
    void eachObstacleIsRefusedAsItsCause() throws Exception {
        Path dead = dir("dead");
        childMount(dead).destroyForcibly().waitFor();
        assertTrue(MountTable.isMounted(dead), "the dead mount stays");
        Path silent = dir("silent");
        Process stopped = childMount(silent);
        signal("STOP", stopped);
        try {
            refusals(dead, silent);
        } finally {
            signal("CONT", stopped);
            stopped.destroyForcibly().waitFor();
            Fusermount.detach(silent);
        }
    }

    private void refusals(Path dead, Path silent) throws Exception {
        Map<Reason, Case> cases = Map.of(
                Reason.MISSING, b -> b.at(tmp.resolve("missing")),
                Reason.NOT_A_DIRECTORY, b -> b.at(Files.writeString(tmp.resolve("file"), "x")),
                Reason.NOT_EMPTY, b -> {
                    Path full = dir("full");
                    Files.writeString(full.resolve("entry"), "x");
                    return b.at(full);
                },
                Reason.BUSY, b -> b.at(mount(dir("busy")).mountPoint()),
                Reason.DEAD_MOUNT, b -> b.at(dead),
                Reason.NOT_RESPONDING, b -> b.at(silent).clearDeadMount(true).responseLimit(Duration.ofMillis(500)),
                Reason.INVALID_SETTING, b -> b.at(dir("named")).fsName("x,allow_other"));
        for (Map.Entry<Reason, Case> c : cases.entrySet()) {
            FuseMount.Builder builder = c.getValue().prepare(FuseMount.builder(store));
            MountException e = assertTimeoutPreemptively(PROMPTLY,
                    () -> assertThrows(MountException.class, builder::mount), c.getKey().toString());
            assertEquals(c.getKey(), e.reason(), e.getMessage());
        }
        MountException deadOne = assertThrows(MountException.class, () -> FuseMount.builder(store).at(dead).mount());
        assertEquals("fusermount -uz " + dead + " clears it", deadOne.remedy().orElseThrow());
        assertFalse(MountTable.isMounted(tmp.resolve("named")), "a refused name mounted nothing");
        assertNull(System.getProperty("halvex.fuse.fsname"), "the builder put the property back");

        FuseMount cleared = FuseMount.builder(store).at(dead).clearDeadMount(true).mount();
        made.add(cleared);
        assertTrue(cleared.clearedDeadMount());
        Files.createDirectory(dead.resolve("served"));
    }

    /** A JVM of its own that serves a mount at {@code dir}, once the mount is up. */
    private static Process childMount(Path dir) throws Exception {
        Process child = ChildJvm.command(ChildJvm.location(FuseMount.class),
                List.of("-Dhalvex.fusebridge.path=" + System.getProperty("halvex.fusebridge.path")),
                MountAndWait.class, dir.toString()).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        BufferedReader out = new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
        assertEquals("up", out.readLine());
        return child;
    }

    private static void signal(String name, Process process) throws Exception {
        assertEquals(0, new ProcessBuilder("kill", "-" + name, String.valueOf(process.pid())).start().waitFor());
    }

    /** Two mounts of one store are two mounts: closing either leaves the other listed and serving. */
    @Test
    void twoMountsCloseIndependently() throws Exception {
        for (boolean firstGoesFirst : new boolean[] {true, false}) {
            FuseMount first = mount(dir("first-" + firstGoesFirst));
            FuseMount second = mount(dir("second-" + firstGoesFirst));
            FuseMount closed = firstGoesFirst ? first : second;
            FuseMount kept = firstGoesFirst ? second : first;
            closed.close();
            assertFalse(closed.mounted(), "close returns once the kernel no longer lists it");
            closed.close();  // harmless
            assertTrue(kept.mounted());
            assertTrue(kept.serving());
            Files.writeString(kept.mountPoint().resolve("still-" + firstGoesFirst), "served");
            assertEquals("served", Files.readString(kept.mountPoint().resolve("still-" + firstGoesFirst)));
            kept.close();
            assertFalse(kept.mounted());
        }
    }

    /** The callbacks are static: while one store is served, a mount of another is refused, and said why. */
    @Test
    void anotherStoreWaitsUntilTheFirstIsGone() throws Exception {
        FuseMount first = mount(dir("first"));
        FuseMount.Builder other = FuseMount.builder(new MemoryStore()).at(dir("other"));
        IllegalStateException e = assertThrows(IllegalStateException.class, other::mount);
        assertTrue(e.getMessage().contains("one store per VM"), e.getMessage());
        first.close();
        assertTrue(first.awaitEnded(PROMPTLY));
        made.add(other.mount());
    }

    /**
     * An unmount from outside (fusermount -uz, here through the static unmount) is heard at once:
     * awaitUnmounted returns, onUnmounted runs, and the bridge ends the mount. A directory that is
     * no mount is refused as such.
     */
    @Test
    void anUnmountFromOutsideIsHeard() throws Exception {
        FuseMount mount = mount(dir("outside"));
        CountDownLatch heard = new CountDownLatch(1);
        mount.onUnmounted(heard::countDown);
        assertFalse(mount.awaitUnmounted(Duration.ofMillis(200)));
        FuseMount.unmount(mount.mountPoint());
        assertTrue(mount.awaitUnmounted(PROMPTLY));
        assertTrue(heard.await(PROMPTLY.toSeconds(), TimeUnit.SECONDS));
        assertTrue(mount.awaitEnded(PROMPTLY));
        assertEquals(HalvexFUSE.MOUNT_UNMOUNTED, HalvexFUSE.mountState(mount.mountPoint().toString()));
        MountException e = assertThrows(MountException.class, () -> FuseMount.unmount(mount.mountPoint()));
        assertEquals(Reason.NOT_MOUNTED, e.reason());
    }

    /**
     * libfuse's own refusal, without the library's checks before it: the bridge's state says so
     * once the mount thread has ended, where the mount table could only show that nothing came.
     */
    @Test
    void mountStateReportsLibfusesRefusal() throws Exception {
        String missing = tmp.resolve("not-there").toString();
        assertEquals(HalvexFUSE.MOUNT_UNKNOWN, HalvexFUSE.mountState(missing));
        assertEquals(0, HalvexFUSE.mount(missing));
        int[] state = new int[1];
        assertTimeoutPreemptively(PROMPTLY, () -> {
            while ((state[0] = HalvexFUSE.mountState(missing)) == HalvexFUSE.MOUNT_STARTING) {
                Thread.sleep(5);
            }
        });
        assertTrue(state[0] > HalvexFUSE.MOUNT_REFUSED, "refused, with libfuse's result: " + state[0]);
    }

    /** Builders on two threads at once: each mount has its own builder's name. */
    @Test
    void buildersOnTwoThreadsKeepTheirOwnSettings() throws Exception {
        List<Throwable> failures = new java.util.concurrent.CopyOnWriteArrayList<>();
        List<Thread> threads = new ArrayList<>();
        for (String side : List.of("left", "right")) {
            threads.add(new Thread(() -> {
                try {
                    for (int i = 0; i < 5; ++i) {
                        String name = side + "-" + i;
                        try (FuseMount mount = FuseMount.builder(store).at(dir(name)).fsName(name).mount()) {
                            assertEquals(name, MountTable.at(mount.mountPoint()).orElseThrow().source());
                        }
                    }
                } catch (Throwable e) {
                    failures.add(e);
                }
            }));
        }
        threads.forEach(Thread::start);
        for (Thread thread : threads) {
            thread.join();
        }
        assertEquals(List.of(), failures);
    }

    /** The builder's name reaches the mount table; the properties are the host's again afterwards. */
    @Test
    void theBuildersSettingsAreItsMountsAlone() throws Exception {
        System.setProperty("halvex.fuse.bigWrites", "true");
        try {
            FuseMount named = FuseMount.builder(store).at(dir("named")).fsName("my store").bigWrites(false).mount();
            made.add(named);
            assertEquals("my store", MountTable.at(named.mountPoint()).orElseThrow().source());
            assertEquals("true", System.getProperty("halvex.fuse.bigWrites"));
            assertNull(System.getProperty("halvex.fuse.fsname"));
            made.add(mount(dir("plain")));
            assertEquals("Tessaline", MountTable.at(made.get(1).mountPoint()).orElseThrow().source());
        } finally {
            System.clearProperty("halvex.fuse.bigWrites");
        }
    }
}
