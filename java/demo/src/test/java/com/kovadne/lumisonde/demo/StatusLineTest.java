package com.kovadne.lumisonde.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.Test;

class StatusLineTest {
    private final ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    private final PrintStream out = new PrintStream(bytes, true, StandardCharsets.UTF_8);
    private long now;

    private String printed() {
        return bytes.toString(StandardCharsets.UTF_8);
    }

    /**
     * The call's status line in a log (scripts/demo > call.log) was one line of hundreds of
     * kilobytes: an update every quarter second after a carriage return, with no line end.
     */
    @Test
    void offATerminalTheStatusFloodsNoLogWithCarriageReturns() {
        StatusLine line = new StatusLine(out, false, 5_000_000_000L, () -> now);
        for (int update = 0; update <= 50; update++) {  // 13 s of updates, 260 ms apart as in a call
            now = update * 260_000_000L;
            line.show("update " + update);
        }
        line.end("done");
        // The first update, then the first one due on each 5 s beat (5.2 s, 10.14 s), and the
        // end, each a whole line.
        assertEquals("update 0\nupdate 20\nupdate 39\ndone\n", printed().replace(System.lineSeparator(), "\n"));
    }

    @Test
    void onATerminalItIsRedrawnInPlace() {
        StatusLine line = new StatusLine(out, true, 5_000_000_000L, () -> now);
        line.show("a longer text");
        line.show("short");  // blanks over the rest of the longer one
        line.end("the end");
        new StatusLine(out, true, 5_000_000_000L, () -> now).show("next");
        assertEquals("\ra longer text\rshort        \rthe end" + System.lineSeparator() + "\rnext", printed());
    }
}
