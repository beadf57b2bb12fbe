package com.halvex.cli;

import com.halvex.filesystem.Quoting;
import java.util.Locale;

/**
 * The two forms of `tessaline watch` lines. Text: the event name padded to 8 columns, the folder
 * id, the quoted path (see {@link Quoting}) and, for a move, " -> " and the quoted new path; a
 * rescan is "forcescan N" or "forcescan N PATH". JSON: one object per line, {"event", "folder",
 * "path"}, a move with "from" and "to" in place of "path", a rescan of the whole folder without a
 * path. JSON strings are pure ASCII: every character outside printable ASCII is a \\u escape of
 * its UTF-16 units, so a byte of a name that is not valid UTF-8, which the watcher passes as
 * U+DC00 + byte, is the escape of that lone surrogate (\\udcff for the byte 0xff). That is the
 * surrogateescape convention of Python's file names: os.fsencode(json.loads(line)["path"])
 * gives the name's very bytes back.
 */
enum EventFormat {
    TEXT {
        @Override
        String line(long folder, FolderView.Change change) {
            StringBuilder line = new StringBuilder(String.format("%-8s %d", change.event(), folder));
            if (change.path() != null) {
                line.append(' ').append(Quoting.quote(change.path()));
            }
            if (change.to() != null) {
                line.append(" -> ").append(Quoting.quote(change.to()));
            }
            return line.toString();
        }
    },
    JSON {
        @Override
        String line(long folder, FolderView.Change change) {
            StringBuilder line = new StringBuilder("{\"event\":");
            string(line, change.event()).append(",\"folder\":").append(folder);
            if (change.to() != null) {
                string(line.append(",\"from\":"), change.path());
                string(line.append(",\"to\":"), change.to());
            } else if (change.path() != null) {
                string(line.append(",\"path\":"), change.path());
            }
            return line.append('}').toString();
        }
    };

    private static final String SHORT_ESCAPES = "\"\"\\\\\bb\ff\nn\rr\tt";

    /** The line for `change` in folder `folder`. */
    abstract String line(long folder, FolderView.Change change);

    /** The format named `name` ("text", "json"). */
    static EventFormat named(String name) {
        return valueOf(name.toUpperCase(Locale.ROOT));
    }

    /** Appends `text` as a JSON string of printable ASCII. */
    static StringBuilder string(StringBuilder out, String text) {
        out.append('"');
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            int escape = SHORT_ESCAPES.indexOf(c);
            if (escape >= 0 && escape % 2 == 0) {
                out.append('\\').append(SHORT_ESCAPES.charAt(escape + 1));
            } else if (c < 0x20 || c > 0x7e) {
                out.append(String.format("\\u%04x", (int) c));
            } else {
                out.append(c);
            }
        }
        return out.append('"');
    }
}
