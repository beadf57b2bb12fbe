package com.halvex.bench;

import java.util.HashMap;
import java.util.Map;

/** The least a callback from native code can do: one static method that returns a small map. */
public final class Floor {
    private static final Map<String, Object> ANSWER = answer();

    private Floor() {}

    public static Map<String, Object> call() {
        return ANSWER;
    }

    private static Map<String, Object> answer() {
        Map<String, Object> map = new HashMap<>();
        map.put("status", 200);
        map.put("type", 0);
        map.put("size", 4096L);
        return map;
    }
}
