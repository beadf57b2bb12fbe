package com.halvex.filesystem;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Names as trace and watch lines print them, each beside what `ls --quoting-style=c` printed for
 * a file of that name (glibc 2.36, C.UTF-8). A name is given as Java text in which \xHH is a
 * byte, so that bytes which are not UTF-8 can be spelled.
 */
class QuotingTest {
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '~', textBlock = """
        plain ASCII                | plain                 | "plain"
        a space                    | a b                   | "a b"
        a newline and a fake line  | x\\x0aforcescan 1     | "x\\nforcescan 1"
        C escapes                  | \\x07\\x08\\x09\\x0b\\x0c\\x0d | "\\a\\b\\t\\v\\f\\r"
        an ANSI escape             | esc\\x1b[31mred       | "esc\\033[31mred"
        other controls             | \\x01\\x7f            | "\\001\\177"
        quote and backslash        | q"uote back\\x5cslash | "q\\"uote back\\\\slash"
        what stays as it is        | $HOME % ? ??= 'apo    | "$HOME % ? ??= 'apo"
        an arrow inside            | a -> b                | "a -> b"
        a byte not UTF-8           | bad\\xff              | "bad\\377"
        a cut sequence             | x\\xc3(               | "x\\303("
        an encoded surrogate       | \\xed\\xa0\\x80       | "\\355\\240\\200"
        printable non-ASCII        | café あ 😀            | "café あ 😀"
        a C1 control U+0085        | \\xc2\\x85            | "\\302\\205"
        line separator U+2028      | \\xe2\\x80\\xa8       | "\\342\\200\\250"
        unassigned U+0378          | \\xcd\\xb8            | "\\315\\270"
        no-break space U+00A0      | \\xc2\\xa0            | "\\xc2\\xa0"
        format U+200B and U+202E   | \\xe2\\x80\\x8b\\xe2\\x80\\xae | "\\xe2\\x80\\x8b\\xe2\\x80\\xae"
        combining U+0301, U+E000   | \\xcc\\x81\\xee\\x80\\x80 | "\\xcc\\x81\\xee\\x80\\x80"
        """)
    void quotesAsTheCStyle(String what, String name, String expected) {
        assertEquals(decode(expected), Quoting.quote(decode(name)), what);
    }

    /** The text whose bytes `spelled` gives, \xHH standing for one byte. */
    private static String decode(String spelled) {
        byte[] utf8 = spelled.getBytes(StandardCharsets.UTF_8);
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (int i = 0; i < utf8.length; ++i) {
            if (utf8[i] == '\\' && i + 3 < utf8.length && utf8[i + 1] == 'x') {
                bytes.write(Integer.parseInt(new String(utf8, i + 2, 2, StandardCharsets.US_ASCII), 16));
                i += 3;
            } else {
                bytes.write(utf8[i]);
            }
        }
        return FileNames.text(bytes.toByteArray());
    }
}
