package com.kovadne.lumisonde.rtaudio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;

/** The sound servers that scripts/test starts, found through the environment. */
final class TestServers {
    private TestServers() {}

    static String require(String variable) {
        String value = System.getenv(variable);
        if (value == null || value.isEmpty()) {
            fail(variable + " is not set: run the tests with scripts/test, which starts the test servers");
        }
        return value;
    }

    /** Runs pactl against the test PulseAudio server and returns what it printed. */
    static String pactl(String... args) throws IOException, InterruptedException {
        String[] command = new String[args.length + 3];
        command[0] = "pactl";
        command[1] = "-s";
        command[2] = require("PULSE_SERVER");
        System.arraycopy(args, 0, command, 3, args.length);
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (!p.waitFor(10, TimeUnit.SECONDS)) p.destroyForcibly();
        assertEquals(0, p.exitValue(), "pactl " + String.join(" ", args) + ": " + out);
        return out;
    }
}
