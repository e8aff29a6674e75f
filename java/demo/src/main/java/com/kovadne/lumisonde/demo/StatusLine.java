package com.kovadne.lumisonde.demo;

import java.io.PrintStream;
import java.util.function.LongSupplier;

/**
 * A line that says how something goes while it runs. On a terminal it is redrawn in place at
 * every change. Anywhere else (a file, a pipe, a CI log) a carriage return does not rewind, and
 * every update would pile onto one endless line: there an update is a line of its own at most
 * every {@code everyNs} (the first at once), and the end is one more.
 */
final class StatusLine {
    /** Off a terminal, a line at most this often. */
    static final long PLAIN_EVERY_NS = 5_000_000_000L;

    private final PrintStream out;
    private final boolean inPlace;
    private final long everyNs;
    private final LongSupplier clock;
    private final long startNs;
    private boolean printed;  // off a terminal: a line was printed, and the next is due at dueNs
    private long dueNs;
    private int shown;        // on a terminal: the length of the text in place now

    StatusLine(PrintStream out, boolean terminal, long everyNs, LongSupplier clock) {
        this.out = out;
        this.inPlace = terminal;
        this.everyNs = everyNs;
        this.clock = clock;
        this.startNs = clock.getAsLong();
    }

    /** On standard output: in place if it is a terminal. */
    static StatusLine onStandardOutput() {
        return new StatusLine(System.out, terminal(), PLAIN_EVERY_NS, System::nanoTime);
    }

    /**
     * Whether standard output is a terminal that a carriage return rewinds: the JVM has a console
     * (standard input and output are both a terminal) and TERM is not "dumb".
     */
    static boolean terminal() {
        return System.console() != null && !"dumb".equals(System.getenv("TERM"));
    }

    /** The state now: redrawn in place; off a terminal printed if the last line is old enough. */
    void show(String text) {
        if (inPlace) {
            draw(text);
        } else {
            long now = clock.getAsLong();
            if (printed && now < dueNs) return;
            out.println(text);
            // On a steady beat from the first line, not from whenever the last one came.
            dueNs = printed && dueNs + everyNs > now ? dueNs + everyNs : now + everyNs;
            printed = true;
        }
        out.flush();
    }

    /** The last state, shown in any case, and the line ended: what follows starts a line of its own. */
    void end(String text) {
        if (inPlace) {
            draw(text);
            shown = 0;
        }
        out.println(inPlace ? "" : text);
        out.flush();
    }

    /** Seconds since this line was made. */
    double elapsedS() {
        return (clock.getAsLong() - startNs) * 1e-9;
    }

    private void draw(String text) {
        // Blanks over the rest of a longer text before.
        out.print("\r" + text + " ".repeat(Math.max(0, shown - text.length())));
        shown = text.length();
    }
}
