package com.halvex.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Both forms of a watch line; JSON strings escape every name losslessly, in ASCII. */
class EventFormatTest {
    static Stream<Arguments> lines() {
        return Stream.of(
                Arguments.of(new FolderView.Change("create", "/a", null),
                        "create   1 \"/a\"", "{\"event\":\"create\",\"folder\":1,\"path\":\"/a\"}"),
                Arguments.of(new FolderView.Change("move", "/a -> b", "/c"), "move     1 \"/a -> b\" -> \"/c\"",
                        "{\"event\":\"move\",\"folder\":1,\"from\":\"/a -> b\",\"to\":\"/c\"}"),
                Arguments.of(FolderView.Change.of("forcescan", null), "forcescan 1", "{\"event\":\"forcescan\",\"folder\":1}"),
                Arguments.of(FolderView.Change.of("forcescan", "/a"), "forcescan 1 \"/a\"",
                        "{\"event\":\"forcescan\",\"folder\":1,\"path\":\"/a\"}"),
                // quote, backslash, newline, tab, escape, DEL, e acute, an emoji, the byte 0xff
                Arguments.of(FolderView.Change.of("delete", "/q\"b\\n\nt\te\u001b[d\u007f\u00e9\ud83d\ude00x\udcff"),
                        "delete   1 \"/q\\\"b\\\\n\\nt\\te\\033[d\\177\u00e9\ud83d\ude00x\\377\"",
                        "{\"event\":\"delete\",\"folder\":1,\"path\":"
                                + "\"/q\\\"b\\\\n\\nt\\te\\u001b[d\\u007f\\u00e9\\ud83d\\ude00x\\udcff\"}"));
    }

    @ParameterizedTest
    @MethodSource("lines")
    void printsEachForm(FolderView.Change change, String text, String json) {
        assertEquals(text, EventFormat.TEXT.line(1, change));
        assertEquals(json, EventFormat.JSON.line(1, change));
    }
}
