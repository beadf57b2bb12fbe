package com.halvex.cli;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Proxy;

/**
 * SIGTERM and SIGINT (Ctrl-C) taken over from the VM, whose own handling exits at once: the first
 * asks for an orderly stop, which the serving thread waits for; each later one runs `again`.
 *
 * <p>sun.misc.Signal is reached by reflection: javac flags every mention of it as a proprietary
 * API, and the build treats warnings as errors. The class is part of every JDK 17 (module
 * jdk.unsupported) and open to class-path code.
 */
final class StopSignals {
    private static final String[] SIGNALS = {"TERM", "INT"};

    private final Runnable again;
    private boolean asked;

    private StopSignals(Runnable again) {
        this.again = again;
    }

    /** Installs the handlers; `again` runs on the handler's thread for every signal after the first. */
    static StopSignals install(Runnable again) throws CliError {
        StopSignals stops = new StopSignals(again);
        try {
            Class<?> signal = Class.forName("sun.misc.Signal");
            Class<?> handler = Class.forName("sun.misc.SignalHandler");
            Object onSignal = Proxy.newProxyInstance(handler.getClassLoader(), new Class<?>[] {handler},
                    (proxy, method, args) -> {
                        if (method.getName().equals("handle")) {
                            stops.received();
                        }
                        return null;
                    });
            for (String name : SIGNALS) {
                signal.getMethod("handle", signal, handler).invoke(null,
                        signal.getConstructor(String.class).newInstance(name), onSignal);
            }
        } catch (ReflectiveOperationException e) {
            Throwable cause = e instanceof InvocationTargetException ? e.getCause() : e;
            throw new CliError("cannot take over SIGTERM and SIGINT: " + cause);
        }
        return stops;
    }

    private void received() {
        synchronized (this) {
            if (!asked) {
                asked = true;
                notifyAll();
                return;
            }
        }
        again.run();
    }

    synchronized boolean asked() {
        return asked;
    }

    /** Takes the stop as asked for without a signal: from now on every signal runs `again`. */
    synchronized void ask() {
        asked = true;
    }
}
