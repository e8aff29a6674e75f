package com.kovadne.lumisonde.macos;

import static org.junit.jupiter.api.Assertions.fail;

import com.kovadne.lumisonde.SoundServer;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** pactl against a PulseAudio-protocol server, and private servers for tests that must own one. */
final class Pulse {
    private Pulse() {}

    /** The server scripts/test started; fails the test when there is none. */
    static String sharedServer() {
        String server = System.getenv("PULSE_SERVER");
        if (server == null || server.isEmpty()) {
            fail("PULSE_SERVER is not set: run the tests through scripts/test, which starts a private PulseAudio server");
        }
        return server;
    }

    /** Runs {@code pactl args} against {@code server}; returns its trimmed output. */
    static String pactl(String server, String... args) {
        List<String> command = new ArrayList<>(List.of("pactl"));
        command.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(command).redirectErrorStream(true);
        pb.environment().put("PULSE_SERVER", server);
        try {
            Process p = pb.start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
            if (!p.waitFor(20, TimeUnit.SECONDS) || p.exitValue() != 0) {
                throw new IllegalStateException("pactl " + String.join(" ", args) + " failed: " + out);
            }
            return out;
        } catch (IOException | InterruptedException e) {
            throw new IllegalStateException("pactl could not run", e);
        }
    }

    /** Loads a null sink (a sink and its monitor source); returns the module index. */
    static String loadNullSink(String server, String name) {
        return pactl(server, "load-module", "module-null-sink", "sink_name=" + name);
    }

    /** A server of the run's kind (see {@link SoundServer}) with no devices, in a temporary folder of its own. */
    static final class PrivateServer implements AutoCloseable {
        final Path dir;
        final SoundServer server;

        PrivateServer() throws IOException, InterruptedException {
            this(Files.createTempDirectory("pellucast-pulse-java"));
        }

        /** A server in {@code dir}, at the address unix:{@code dir}/native; close() deletes the folder. */
        PrivateServer(Path dir) throws IOException, InterruptedException {
            this.dir = dir;
            server = new SoundServer(dir);
            start();
        }

        /** Starts the server (again, at the same address, after stop()) and waits until it answers. */
        void start() throws IOException, InterruptedException {
            try {
                server.start();
            } catch (IllegalStateException e) {
                close();
                fail(e.getMessage());
            }
        }

        /** Stops this server only, and waits until it has gone. */
        void stop() {
            server.stop();
        }

        /** The process the library speaks to. */
        long pid() {
            return server.protocolPid();
        }

        String address() {
            return server.address();
        }

        @Override
        public void close() throws IOException {
            stop();
            try (var files = Files.walk(dir)) {
                files.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
            }
        }
    }
}
