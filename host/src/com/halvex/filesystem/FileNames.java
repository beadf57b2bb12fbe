package com.halvex.filesystem;

import java.io.ByteArrayOutputStream;
import java.net.URI;
import java.net.URISyntaxException;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;

/**
 * File names between the strings the bridge carries and the bytes on disk, and paths that hold
 * exactly those bytes.
 *
 * <p>A name on Linux is bytes, not text. The bridge turns valid UTF-8 into the string it spells
 * and every other byte into the lone surrogate U+DC00 + byte (U+DC80 to U+DCFF for the bytes 0x80
 * to 0xFF): the name bytes 61 FF arrive as "a" followed by U+DCFF, and a store that answers that
 * string in readdir or readlink gives the kernel those two bytes again. Such strings are fine as
 * map keys and in comparisons; this class is for a store that needs the bytes themselves, or a
 * {@link Path} to the same name on disk:
 *
 * <ul>
 *   <li>{@link #bytes(String)} and {@link #text(byte[])} convert a name or path string and its
 *       bytes;
 *   <li>{@link #path(byte[])} and {@link #bytes(Path)} convert bytes and a {@link Path} of the
 *       default file system;
 *   <li>{@link #text(Path)} and {@link #name(Path)} give the string of a path, or of its last
 *       name, as the bridge would carry it.
 * </ul>
 *
 * <p>Why paths need this class: java.nio cannot take such strings. It encodes a path with the
 * JVM's file-name encoding, fixed from the locale at start-up (a -Dsun.jnu.encoding on the
 * command line is ignored), which turns an undecodable byte into U+FFFD and refuses a lone
 * surrogate. Its file: URIs escape every byte as it is, whatever that encoding: {@link Path#toUri}
 * writes a path's own bytes and {@link Path#of(URI)} makes a path of the bytes a URI escapes, so
 * both directions go through them.
 */
public final class FileNames {
    private static final char ESCAPE_BASE = 0xDC00;  // U+DC80..U+DCFF stand for the bytes 0x80..0xFF
    private static final Path ROOT = Path.of(URI.create("file:///"));

    private FileNames() {}

    /**
     * The bytes of a string as the bridge carries it: UTF-8, with U+DC00 + byte as that byte.
     * U+0000 is written as C0 80, as the VM writes it.
     *
     * @param text a name or path
     * @return the bytes it stands for
     */
    public static byte[] bytes(String text) {
        ByteArrayOutputStream out = new ByteArrayOutputStream(text.length());
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            if (Character.isHighSurrogate(c) && i + 1 < text.length() && Character.isLowSurrogate(text.charAt(i + 1))) {
                appendUtf8(out, Character.toCodePoint(c, text.charAt(++i)));
            } else if (c >= ESCAPE_BASE + 0x80 && c <= ESCAPE_BASE + 0xFF) {
                out.write(c - ESCAPE_BASE);
            } else {
                appendUtf8(out, c);
            }
        }
        return out.toByteArray();
    }

    /**
     * The string the bridge makes of bytes: valid UTF-8 as what it spells, every other byte as
     * U+DC00 + byte. {@link #bytes(String)} gives the very bytes back.
     *
     * @param bytes a name or path
     * @return the string that stands for them
     */
    public static String text(byte[] bytes) {
        StringBuilder out = new StringBuilder(bytes.length);
        for (int i = 0; i < bytes.length; ) {
            int n = sequenceLength(bytes, i);
            if (n == 0) {
                out.append((char) (ESCAPE_BASE + (bytes[i] & 0xFF)));
                ++i;
                continue;
            }
            int cp = n == 1 ? bytes[i] : bytes[i] & (0xFF >> (n + 1));
            for (int k = 1; k < n; ++k) {
                cp = (cp << 6) | (bytes[i + k] & 0x3F);
            }
            out.appendCodePoint(cp);
            i += n;
        }
        return out.toString();
    }

    /**
     * The path of the default file system that names exactly these bytes.
     *
     * @param bytes a path's bytes
     * @return the path: absolute when the bytes start with '/', else relative
     * @throws InvalidPathException for a NUL byte, or for an empty relative path
     */
    public static Path path(byte[] bytes) {
        StringBuilder uri = new StringBuilder("file:///");
        for (int i = bytes.length > 0 && bytes[0] == '/' ? 1 : 0; i < bytes.length; ++i) {
            int b = bytes[i] & 0xFF;
            if (b == 0) {
                throw new InvalidPathException(text(bytes), "a NUL byte in a path");
            }
            if (Character.isLetterOrDigit(b) && b < 0x80 || "/-._~".indexOf(b) >= 0) {
                uri.append((char) b);
            } else {
                uri.append('%').append(Character.forDigit(b >> 4, 16)).append(Character.forDigit(b & 0xF, 16));
            }
        }
        Path absolute = Path.of(URI.create(uri.toString()));
        if (bytes.length > 0 && bytes[0] == '/') {
            return absolute;
        }
        if (absolute.getNameCount() == 0) {
            throw new InvalidPathException("", "an empty relative path");
        }
        return absolute.subpath(0, absolute.getNameCount());
    }

    /**
     * The bytes of a path exactly as the system gets them.
     *
     * @param path a path of the default file system
     * @return its bytes
     */
    public static byte[] bytes(Path path) {
        Path absolute = path.isAbsolute() ? path : ROOT.resolve(path);
        URI uri = absolute.toUri();
        byte[] bytes = unescape(uri.getRawPath());
        // toUri adds a '/' after the name of a directory; Path.of(uri) takes one '/' off, so it
        // gives back the very path when that '/' was added and not part of the path itself
        int length = bytes.length;
        if (length > 1 && bytes[length - 1] == '/' && Path.of(uri).equals(absolute)) {
            --length;
        }
        int from = path.isAbsolute() ? 0 : 1;
        byte[] result = new byte[length - from];
        System.arraycopy(bytes, from, result, 0, result.length);
        return result;
    }

    /**
     * The string of a path's last name, as the bridge would carry it.
     *
     * @param path a path of the default file system with at least one name
     * @return the string
     */
    public static String name(Path path) {
        return text(bytes(path.getFileName()));
    }

    /**
     * The string of a whole path, as the bridge would carry it.
     *
     * @param path a path of the default file system
     * @return the string
     */
    public static String text(Path path) {
        return text(bytes(path));
    }

    private static byte[] unescape(String raw) {
        ByteArrayOutputStream out = new ByteArrayOutputStream(raw.length());
        for (int i = 0; i < raw.length(); ++i) {
            char c = raw.charAt(i);
            if (c == '%') {
                out.write(Integer.parseInt(raw.substring(i + 1, i + 3), 16));
                i += 2;
            } else {
                out.write(c);
            }
        }
        return out.toByteArray();
    }

    /**
     * Length of the valid UTF-8 sequence at `at` (1 to 4), or 0 when the byte there starts none:
     * overlong forms, encoded surrogates and values above U+10FFFF are not valid.
     */
    private static int sequenceLength(byte[] s, int at) {
        int c = s[at] & 0xFF;
        if (c < 0x80) {
            return 1;
        }
        int n;
        int lo = 0x80;
        int hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            lo = c == 0xE0 ? 0xA0 : lo;
            hi = c == 0xED ? 0x9F : hi;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            lo = c == 0xF0 ? 0x90 : lo;
            hi = c == 0xF4 ? 0x8F : hi;
        } else {
            return 0;
        }
        if (at + n > s.length || (s[at + 1] & 0xFF) < lo || (s[at + 1] & 0xFF) > hi) {
            return 0;
        }
        for (int k = 2; k < n; ++k) {
            if ((s[at + k] & 0xC0) != 0x80) {
                return 0;
            }
        }
        return n;
    }

    private static void appendUtf8(ByteArrayOutputStream out, int cp) {
        if (cp == 0) {
            out.write(0xC0);  // as the VM writes NUL, so that it never ends a C string early
            out.write(0x80);
        } else if (cp < 0x80) {
            out.write(cp);
        } else if (cp < 0x800) {
            out.write(0xC0 | (cp >> 6));
            out.write(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out.write(0xE0 | (cp >> 12));
            out.write(0x80 | ((cp >> 6) & 0x3F));
            out.write(0x80 | (cp & 0x3F));
        } else {
            out.write(0xF0 | (cp >> 18));
            out.write(0x80 | ((cp >> 12) & 0x3F));
            out.write(0x80 | ((cp >> 6) & 0x3F));
            out.write(0x80 | (cp & 0x3F));
        }
    }
}
