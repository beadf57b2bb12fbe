package com.halvex.testing;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Maps whose values are fresh objects watched through weak references: once the map lets go of
 * them, a value that still survives a full GC is held by a leaked native reference.
 */
public final class Reachability {
    private static final List<WeakReference<Object>> WATCHED = new ArrayList<>();

    private Reachability() {}

    @SuppressWarnings("removal")
    public static synchronized Map<String, Object> freshMap() {
        WATCHED.clear();
        Map<String, Object> map = new HashMap<>();
        map.put("int", watch(new Integer(1000)));
        map.put("long", watch(new Long(1L << 40)));
        map.put("bool", watch(new Boolean(true)));
        map.put("text", watch(new String("value")));
        return map;
    }

    /** Watches whatever the map holds now as well (values the native side put there). */
    public static synchronized void watchValues(Map<String, Object> map) {
        map.values().forEach(Reachability::watch);
    }

    /** Empties the map, collects garbage and counts the watched values still alive. */
    public static synchronized int survivorsAfterClear(Map<String, Object> map) {
        map.clear();
        for (int i = 0; i < 3; ++i) {
            System.gc();
        }
        return (int) WATCHED.stream().filter(r -> r.get() != null).count();
    }

    private static Object watch(Object value) {
        WATCHED.add(new WeakReference<>(value));
        return value;
    }
}
