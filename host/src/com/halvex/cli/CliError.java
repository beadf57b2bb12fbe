package com.halvex.cli;

/** A failure the user can act on: printed as one line, and the program exits with `exitCode`. */
final class CliError extends Exception {
    private static final long serialVersionUID = 1L;

    final int exitCode;

    CliError(String message) {
        this(message, 1);
    }

    CliError(String message, int exitCode) {
        super(message, null, false, false);
        this.exitCode = exitCode;
    }
}
