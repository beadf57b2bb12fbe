package com.halvex.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The subcommands' option parser: both value forms, repeats, operands, and each usage error. */
class OptionsTest {
    private static Options options() {
        return new Options("mount", "MOUNTPOINT", "Mounts.")
                .value("--attach", "MODE", "how", "worker", "request")
                .value("--store", "memory|DIR", "what")
                .repeated("-o", "OPTIONS", "mount options")
                .flag("--trace", "trace");
    }

    @Test
    void readsBothValueFormsRepeatsAndOperands() throws CliError {
        Options.Parsed parsed = options().parse(
                List.of("--attach=request", "--store", "/srv", "-o", "ro", "-o=fsname=x", "dir", "--", "--trace"));
        assertEquals("request", parsed.value("--attach", "worker"));
        assertEquals("/srv", parsed.value("--store", "memory"));
        assertEquals(List.of("ro", "fsname=x"), parsed.values("-o"));
        assertEquals(List.of("dir", "--trace"), parsed.operands());  // "--" ends the options
        assertEquals(false, parsed.has("--trace"));
        assertEquals("worker", options().parse(List.of()).value("--attach", "worker"));
    }

    @Test
    void laterValueOfASingleOptionWins() throws CliError {
        assertEquals("worker", options().parse(List.of("--attach", "request", "--attach=worker")).value("--attach", ""));
    }

    @ParameterizedTest
    @CsvSource(delimiter = ';', value = {
        "--attach fast ; --attach fast is not worker or request",
        "--attach= ; --attach needs a value: worker or request",
        "--attach ; --attach needs a value: worker or request",
        "--store ; --store needs a value: memory|DIR",
        "--trace=yes ; --trace takes no value",
        "--stor=memory ; unknown option --stor",
    })
    void refusesWithAMessageNamingWhatIsAccepted(String args, String message) {
        CliError e = assertThrows(CliError.class, () -> options().parse(List.of(args.split(" "))));
        assertEquals(message + " (tessaline mount --help lists the options)", e.getMessage());
        assertEquals(2, e.exitCode);
    }

    @Test
    void helpListsEveryOptionWithItsDescription() throws CliError {
        assertTrue(options().parse(List.of("dir", "--help")).helpAsked());
        String help = options().help();
        assertTrue(help.startsWith("Usage: tessaline mount [--attach MODE] [--store memory|DIR] [-o OPTIONS]\n"
                + " ".repeat(23) + "[--trace] MOUNTPOINT\n\nMounts.\n\nOptions:\n"), help);
        for (String line : List.of("--attach MODE", "--store memory|DIR", "-o OPTIONS", "--trace", "-h, --help")) {
            assertTrue(help.contains("\n  " + line + " "), line + " in " + help);
        }
    }

    @Test
    void helpLinesWrapAt80ColumnsKeepingEveryWordAndTables() {
        String words = "Every word of this sentence stays, in its order, however long the text runs on and on.";
        String table = "  create N PATH       a table line stays as it is";
        String help = new Options("watch", "DIR...", words + " " + words + "\n" + table + "\n\n" + words)
                .value("--a-long-option-name", "VALUE", words + " " + words)
                .flag("-x", words)
                .help();
        List<String> lines = List.of(help.split("\n"));
        for (String line : lines) {
            assertTrue(line.length() <= Options.WIDTH, "a line of " + line.length() + " columns: " + line);
        }
        assertTrue(lines.contains(table), help);
        assertTrue(lines.contains("  --a-long-option-name VALUE"), "a long synopsis on a line of its own: " + help);
        int options = lines.indexOf("Options:");
        for (String line : lines.subList(options + 1, lines.size())) {
            assertTrue(line.startsWith("  -") || line.startsWith(" ".repeat(25)) && line.charAt(25) != ' ', line);
        }
        String flowed = String.join(" ", help.split("\\s+"));
        assertTrue(flowed.contains(words + " " + words + " create N PATH"), flowed);
        assertTrue(flowed.contains("VALUE " + words + " " + words + " -x " + words + " -h,"), flowed);
    }
}
