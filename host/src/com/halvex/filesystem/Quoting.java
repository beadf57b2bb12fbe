package com.halvex.filesystem;

/**
 * Names quoted for a line of output, in the C style of `ls --quoting-style=c`: inside double
 * quotes, `\"` and `\\`, the C escapes `\a \b \t \n \v \f \r`, and every byte of a character that
 * is not printable, or of no character at all, as three octal digits. A name can then hold
 * neither a line end, nor a terminal's control sequence, nor a quote that ends it early, and one
 * that is not valid UTF-8 shows its very bytes. Strings stand for bytes as the bridge makes them
 * (see {@link FileNames}): U+DC00 + byte for a byte outside valid UTF-8.
 */
public final class Quoting {
    /** Pairs: a character, and the letter that follows the backslash in its escape. */
    private static final String C_ESCAPES = "\u0007a\bb\tt\nn\u000bv\ff\rr\"\"\\\\";

    private Quoting() {}

    /**
     * Quotes a name or path for a line of output.
     *
     * @param name a string as the bridge carries it
     * @return the name in double quotes, escaped as described above
     */
    public static String quote(String name) {
        StringBuilder out = new StringBuilder(name.length() + 2).append('"');
        for (int i = 0; i < name.length(); ) {
            int c = name.codePointAt(i);
            int next = i + Character.charCount(c);
            int escape = C_ESCAPES.indexOf(c);
            if (escape >= 0 && escape % 2 == 0) {
                out.append('\\').append(C_ESCAPES.charAt(escape + 1));
            } else if (printable(c)) {
                out.appendCodePoint(c);
            } else {
                for (byte b : FileNames.bytes(name.substring(i, next))) {
                    out.append('\\').append(Integer.toOctalString(01000 | b & 0xFF).substring(1));
                }
            }
            i = next;
        }
        return out.append('"').toString();
    }

    /** As the C library's UTF-8 locales have it: all but controls, line and paragraph separators and the unassigned. */
    private static boolean printable(int c) {
        return switch (Character.getType(c)) {
            case Character.CONTROL, Character.LINE_SEPARATOR, Character.PARAGRAPH_SEPARATOR,
                    Character.SURROGATE, Character.UNASSIGNED -> false;
            default -> true;
        };
    }
}
