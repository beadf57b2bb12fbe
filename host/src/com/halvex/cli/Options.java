package com.halvex.cli;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * One subcommand's options, declared once: the parser and the subcommand's help text both read
 * the declarations, so the two cannot disagree. A valued option takes its value as the next
 * argument or after "=" ({@code --store memory}, {@code --store=memory}); "--" ends the options.
 * Every usage error exits with status 2.
 */
final class Options {
    /** A declared option; `valueName` is null for a flag, `accepted` empty for a free value. */
    private record Option(String name, String valueName, List<String> accepted, boolean repeats, String help) {
        boolean takesValue() {
            return valueName != null;
        }

        String synopsis() {
            return takesValue() ? name + " " + valueName : name;
        }
    }

    private final String command;
    private final String operands;
    private final String description;
    private final Map<String, Option> declared = new LinkedHashMap<>();

    /** `operands` names the positional arguments in the synopsis ("MOUNTPOINT", "DIR..."). */
    Options(String command, String operands, String description) {
        this.command = command;
        this.operands = operands;
        this.description = description;
    }

    Options flag(String name, String help) {
        return declare(new Option(name, null, List.of(), false, help));
    }

    /** A valued option; when `accepted` names values, any other value is refused by name. */
    Options value(String name, String valueName, String help, String... accepted) {
        return declare(new Option(name, valueName, List.of(accepted), false, help));
    }

    /** A valued option that may be given more than once; its values are kept in order. */
    Options repeated(String name, String valueName, String help) {
        return declare(new Option(name, valueName, List.of(), true, help));
    }

    private Options declare(Option option) {
        declared.put(option.name(), option);
        return this;
    }

    /** What the user gave; `help` is set when they asked for this subcommand's help. */
    static final class Parsed {
        private final Map<String, List<String>> given = new LinkedHashMap<>();
        private final List<String> operands = new ArrayList<>();
        private boolean help;

        boolean helpAsked() {
            return help;
        }

        boolean has(String name) {
            return given.containsKey(name);
        }

        /** The option's last value, or `fallback` when it was not given. */
        String value(String name, String fallback) {
            List<String> values = given.get(name);
            return values == null ? fallback : values.get(values.size() - 1);
        }

        List<String> values(String name) {
            return given.getOrDefault(name, List.of());
        }

        List<String> operands() {
            return operands;
        }
    }

    Parsed parse(List<String> args) throws CliError {
        Parsed parsed = new Parsed();
        boolean optionsEnded = false;
        for (int i = 0; i < args.size(); ++i) {
            String arg = args.get(i);
            if (optionsEnded || !arg.startsWith("-") || arg.equals("-")) {
                parsed.operands.add(arg);
            } else if (arg.equals("--")) {
                optionsEnded = true;
            } else if (arg.equals("--help") || arg.equals("-h")) {
                parsed.help = true;
            } else {
                int equals = arg.indexOf('=');
                String name = equals < 0 ? arg : arg.substring(0, equals);
                Option option = declared.get(name);
                if (option == null) {
                    throw usage("unknown option " + name);
                }
                String value = null;
                if (equals >= 0) {
                    value = arg.substring(equals + 1);
                    if (!option.takesValue()) {
                        throw usage(name + " takes no value");
                    }
                } else if (option.takesValue()) {
                    value = i + 1 < args.size() ? args.get(++i) : null;
                }
                record(parsed, option, value);
            }
        }
        return parsed;
    }

    private void record(Parsed parsed, Option option, String value) throws CliError {
        if (option.takesValue()) {
            if (value == null || value.isEmpty()) {
                throw usage(option.name() + " needs a value: " + describeValue(option));
            }
            if (!option.accepted().isEmpty() && !option.accepted().contains(value)) {
                throw usage(option.name() + " " + value + " is not " + describeValue(option));
            }
        }
        List<String> values = parsed.given.computeIfAbsent(option.name(), k -> new ArrayList<>());
        if (!option.repeats()) {
            values.clear();
        }
        values.add(value);
    }

    private static String describeValue(Option option) {
        return option.accepted().isEmpty() ? option.valueName() : String.join(" or ", option.accepted());
    }

    /** A usage error of this subcommand: one line, which names where the options are described. */
    CliError usage(String message) {
        return new CliError(message + " (tessaline " + command + " --help lists the options)", 2);
    }

    /** The synopsis as words that are never broken apart: "tessaline", the command, each option, the operands. */
    private List<String> synopsisWords() {
        List<String> words = new ArrayList<>(List.of("tessaline", command));
        for (Option option : declared.values()) {
            words.add("[" + option.synopsis() + "]");
        }
        if (!operands.isEmpty()) {
            words.add(operands);
        }
        return words;
    }

    String synopsis() {
        return String.join(" ", synopsisWords());
    }

    /**
     * The subcommand's help, in lines of at most {@link #WIDTH} columns: synopsis, what it does and
     * each option with its description. The description's lines are joined into paragraphs and
     * broken anew, but for blank lines, which end a paragraph, and lines that start with a space,
     * which stay as they are (a table).
     */
    String help() {
        StringBuilder text = new StringBuilder();
        wrap(text, "Usage: ", ("Usage: tessaline " + command + " ").length(), synopsisWords());
        text.append('\n');
        List<String> paragraph = new ArrayList<>();
        for (String line : description.split("\n", -1)) {
            if (!line.isEmpty() && !line.startsWith(" ")) {
                paragraph.addAll(words(line));
                continue;
            }
            endParagraph(text, paragraph);
            text.append(line).append('\n');
        }
        endParagraph(text, paragraph);
        text.append("\nOptions:\n");
        for (Option option : declared.values()) {
            describe(text, option.synopsis(), option.help());
        }
        describe(text, "-h, --help", "show this help and exit");
        return text.toString();
    }

    private static void endParagraph(StringBuilder text, List<String> paragraph) {
        if (!paragraph.isEmpty()) {
            wrap(text, "", 0, paragraph);
            paragraph.clear();
        }
    }

    /** Help lines are at most this wide, as a terminal and a manual page show them. */
    static final int WIDTH = 80;

    /** Where an option's description starts: after two spaces, the synopsis and a space. */
    private static final int DESCRIPTION_COLUMN = 25;

    private static void describe(StringBuilder text, String synopsis, String help) {
        String first = "  " + synopsis + " ";
        if (first.length() > DESCRIPTION_COLUMN) {
            text.append("  ").append(synopsis).append('\n');
            first = "";
        }
        wrap(text, first + " ".repeat(DESCRIPTION_COLUMN - first.length()), DESCRIPTION_COLUMN, words(help));
    }

    private static List<String> words(String text) {
        List<String> words = new ArrayList<>();
        for (String word : text.trim().split(" +")) {
            if (!word.isEmpty()) {
                words.add(word);
            }
        }
        return words;
    }

    /** Appends `words` in lines of at most WIDTH columns, the first after `first`, the rest after `indent` spaces. */
    private static void wrap(StringBuilder text, String first, int indent, List<String> words) {
        StringBuilder line = new StringBuilder(first);
        boolean empty = true;
        for (String word : words) {
            if (!empty && line.length() + 1 + word.length() > WIDTH) {
                text.append(line).append('\n');
                line.setLength(0);
                line.append(" ".repeat(indent));
                empty = true;
            }
            line.append(empty ? "" : " ").append(word);
            empty = false;
        }
        text.append(line).append('\n');
    }
}
