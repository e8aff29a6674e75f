package com.kovadne.lumisonde.rtaudio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import com.kovadne.lumisonde.ChildJvm;
import com.kovadne.lumisonde.SoundServer;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** Device listings from Java while a private PulseAudio server's devices change under them. */
class DeviceListingChurnTest {

    // The fault: RtAudio's PulseAudio probe copied the server's null default sink name when the
    // only sink went between the library's check and the probe: SIGSEGV in the JVM within 0.2 s.
    @Test
    void listingsSurviveTheOnlySinkComingAndGoingAsFastAsPactlCan() throws Exception {
        try (PrivateServer server = new PrivateServer()) {
            server.pactl("load-module", "module-null-sink", "sink_name=churn");
            Path count = server.dir.resolve("cycles");
            // Another process: unloads the only sink and loads it again, as fast as pactl can. The
            // count is replaced whole (a plain redirect truncates first: a read could see it empty).
            ProcessBuilder cycler = new ProcessBuilder("bash", "-c",
                    "n=0; while :; do pactl unload-module module-null-sink >/dev/null 2>&1; "
                            + "pactl load-module module-null-sink sink_name=churn >/dev/null 2>&1 && n=$((n+1)) && "
                            + "echo $n >\"$0.new\" && mv \"$0.new\" \"$0\"; done",
                    count.toString())
                    .redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD);
            cycler.environment().put("PULSE_SERVER", server.address());
            Process cycling = cycler.start();
            Probe probe;
            try {
                probe = Probe.run(server.address(), "churn", "20");
            } finally {
                cycling.destroy();
                cycling.waitFor(10, TimeUnit.SECONDS);
            }
            probe.assertSucceeded();
            long cycles = Files.exists(count) ? Long.parseLong(Files.readString(count).trim()) : 0;
            long listings = probe.number("listings"), empty = probe.number("empty");
            double seconds = Double.parseDouble(probe.value("seconds"));
            System.out.printf("listings %d (%.1f/s, %d empty), sink cycles %d (%.1f/s)%n", listings, listings / seconds,
                    empty, cycles, cycles / seconds);
            assertEquals(0, probe.number("errors"), probe.out);
            assertTrue(cycles > 20, "the sink hardly changed (" + cycles + " cycles): the test shows nothing");
            assertTrue(listings > empty, "the sink was never listed:\n" + probe.out);
            assertTrue(probe.number("devices") <= 2 * listings, probe.out);
        }
    }

    // The same fault, deterministic: a server with a source and no sink has no default sink.
    @Test
    void aServerWithNoDefaultSinkListsItsSourceWithNoDefaultOutput() throws Exception {
        // PipeWire's PulseAudio server always has a sink (its "Dummy Output" when no other) and
        // has no null source module: the state cannot be made there.
        assumeFalse(SoundServer.isPipeWire(), "PipeWire always has a default sink");
        try (PrivateServer server = new PrivateServer()) {
            server.pactl("load-module", "module-null-source", "source_name=only_source");
            Probe probe = Probe.run(server.address(), "once");
            probe.assertSucceeded();
            List<String> devices = probe.values("device");
            assertEquals(1, devices.size(), probe.out);
            assertTrue(devices.get(0).endsWith("|in=2|out=0|defaultIn=true|defaultOut=false"), devices.get(0));

            server.pactl("unload-module", "module-null-source");
            probe = Probe.run(server.address(), "once");
            probe.assertSucceeded();
            assertEquals(List.of(), probe.values("device"), "no devices, no default: an empty list");
        }
    }

    /** A JVM of its own running ListingProbe against {@code server} (ChildJvm: -Xcheck:jni, same build). */
    private static final class Probe {
        final int exit;
        final String out;

        private Probe(int exit, String out) {
            this.exit = exit;
            this.out = out;
        }

        static Probe run(String server, String... args) throws IOException, InterruptedException {
            Path log = Files.createTempFile("pellucast-listing-probe", ".log");
            try {
                // A crash report goes beside the temporary log, not into the working folder.
                ProcessBuilder pb = ChildJvm.builder(List.of("-XX:ErrorFile=" + Path.of(System.getProperty("java.io.tmpdir"),
                                "pellucast-listing-probe-hs_err_%p.log")), ListingProbe.class, args)
                        .redirectErrorStream(true).redirectOutput(log.toFile());
                pb.environment().put("PULSE_SERVER", server);
                Process p = pb.start();
                if (!p.waitFor(60, TimeUnit.SECONDS)) {
                    p.destroyForcibly();
                    fail("the listing probe hung: " + String.join(" ", args) + "\n" + Files.readString(log));
                }
                return new Probe(p.exitValue(), Files.readString(log, StandardCharsets.UTF_8));
            } finally {
                Files.deleteIfExists(log);
            }
        }

        void assertSucceeded() {
            assertEquals(0, exit, "the probe JVM failed (exit " + exit + "):\n" + out);
            assertFalse(out.contains("WARNING in native method") || out.contains("FATAL ERROR"), out);
        }

        List<String> values(String key) {
            List<String> found = new ArrayList<>();
            Matcher m = Pattern.compile("(?m)^" + key + "=(.*)$").matcher(out);
            while (m.find()) found.add(m.group(1));
            return found;
        }

        String value(String key) {
            List<String> found = values(key);
            if (found.size() != 1) fail("no single " + key + " in:\n" + out);
            return found.get(0);
        }

        long number(String key) {
            return Long.parseLong(value(key));
        }
    }

    /** A server of the run's kind (see {@link SoundServer}) with no devices, in a temporary folder of its own. */
    private static final class PrivateServer implements AutoCloseable {
        final Path dir;
        final SoundServer server;

        PrivateServer() throws IOException, InterruptedException {
            dir = Files.createTempDirectory("pellucast-pulse-listing");
            server = new SoundServer(dir).start();
        }

        String address() {
            return server.address();
        }

        private boolean pactlSucceeds(String... args) throws IOException, InterruptedException {
            List<String> command = new ArrayList<>(List.of("pactl"));
            command.addAll(List.of(args));
            ProcessBuilder pb = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD);
            pb.environment().put("PULSE_SERVER", address());
            Process p = pb.start();
            return p.waitFor(20, TimeUnit.SECONDS) && p.exitValue() == 0;
        }

        void pactl(String... args) throws IOException, InterruptedException {
            if (!pactlSucceeds(args)) fail("pactl " + String.join(" ", args) + " failed");
        }

        @Override
        public void close() throws IOException {
            server.close();
            try (var files = Files.walk(dir)) {
                files.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
            }
        }
    }
}
