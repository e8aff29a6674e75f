package com.kovadne.lumisonde.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.kovadne.lumisonde.ChildJvm;
import com.kovadne.lumisonde.SoundServer;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Streams under host faults, each scenario in a child JVM that starts, kills, stalls and restarts
 * servers of its own (see {@link StreamFaultsMain}): the library reads PULSE_SERVER and
 * JACK_DEFAULT_SERVER from the environment, so those are the child's.
 */
class StreamFaultsTest {

    /** Runs {@code scenario} with servers of its own; returns what the child printed. */
    static String runScenario(String scenario, long timeoutSeconds, String... args) throws Exception {
        requireTools();
        Path dir = Files.createTempDirectory(Path.of("/tmp"), "pellucast-faults");
        Path out = dir.resolve("child.out");
        try {
            ProcessBuilder pb = ChildJvm.builder(StreamFaultsMain.class, concat(scenario, args))
                    .redirectErrorStream(true).redirectOutput(out.toFile());
            Map<String, String> env = pb.environment();
            env.put("PELLUCAST_FAULTS_DIR", dir.toString());
            env.put("PULSE_SERVER", "unix:" + dir.resolve("native"));
            // JACK keeps a registry of eight servers, and the entry of a server that was killed (by
            // the scenario, or below when it failed) is taken back only by a server of the same
            // name: a name per scenario, never per run, so that failed runs do not fill it up.
            env.put("JACK_DEFAULT_SERVER", "pellucast-faults-" + scenario);
            env.put("JACK_NO_AUDIO_RESERVATION", "1");
            Process p = pb.start();
            if (!p.waitFor(timeoutSeconds, TimeUnit.SECONDS)) {
                String stacks = stacks(p.pid());
                p.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
                fail(scenario + ": the scenario hung for " + timeoutSeconds + " s:\n" + read(out) + "\n" + stacks);
            }
            String printed = read(out);
            System.out.println("--- " + scenario + "\n" + printed);
            assertEquals(0, p.exitValue(), () -> scenario + ": the child JVM failed:\n" + printed);
            assertTrue(printed.contains("scenario " + scenario + " passed"), () -> scenario + ":\n" + printed);
            assertFalse(printed.contains("WARNING in native method"), () -> scenario + ": -Xcheck:jni:\n" + printed);
            return printed;
        } finally {
            stopLeftovers(dir);
            try (var files = Files.walk(dir)) {
                files.sorted((a, b) -> b.compareTo(a)).forEach(f -> f.toFile().delete());
            }
        }
    }

    /** Where a hung child is: its Java threads, and its native ones where gdb is installed. */
    static String stacks(long pid) {
        StringBuilder b = new StringBuilder();
        List<List<String>> tools = List.of(
                List.of(Path.of(System.getProperty("java.home"), "bin", "jstack").toString(), Long.toString(pid)),
                List.of("gdb", "-p", Long.toString(pid), "-batch", "-ex", "thread apply all bt"));
        for (List<String> tool : tools) {
            try {
                Process t = new ProcessBuilder(tool).redirectErrorStream(true).start();
                String text = new String(t.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
                t.waitFor(30, TimeUnit.SECONDS);
                b.append("--- ").append(tool.get(0)).append('\n').append(text, 0, Math.min(text.length(), 60_000));
            } catch (IOException | InterruptedException e) {
                b.append("--- ").append(tool.get(0)).append(": ").append(e).append('\n');
            }
        }
        return b.toString();
    }

    /** Servers a failed child left running: only the pids it recorded, and only if they are still our servers. */
    static void stopLeftovers(Path dir) throws IOException {
        Path pids = dir.resolve("pids");
        if (!Files.exists(pids)) return;
        for (String line : Files.readAllLines(pids)) {
            ProcessHandle.of(Long.parseLong(line.trim())).ifPresent(h -> {
                if (SoundServer.isServerProcess(h.pid())) {
                    h.destroyForcibly(); // SIGKILL also ends a stopped server
                    h.onExit().orTimeout(10, TimeUnit.SECONDS).exceptionally(t -> null).join();
                }
            });
        }
    }

    static void requireTools() throws IOException, InterruptedException {
        List<String> sound = SoundServer.isPipeWire() ? List.of("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon")
                : List.of("pulseaudio");
        for (String tool : concat("pactl", concat("jackd", concat("jack_lsp", sound.toArray(String[]::new))))) {
            Process p = new ProcessBuilder("sh", "-c", "command -v " + tool).start();
            if (!p.waitFor(10, TimeUnit.SECONDS) || p.exitValue() != 0) {
                fail(tool + " is not installed: scripts/setup installs the test servers");
            }
        }
    }

    static String[] concat(String first, String... rest) {
        String[] all = new String[rest.length + 1];
        all[0] = first;
        System.arraycopy(rest, 0, all, 1, rest.length);
        return all;
    }

    static String read(Path file) throws IOException {
        return Files.exists(file) ? Files.readString(file, StandardCharsets.UTF_8) : "";
    }

    @ParameterizedTest
    @ValueSource(strings = {"pulse-killed", "jack-killed"})
    void aServerKilledUnderRunningStreamsStopsThemCleanlyAndANewManagerWorksOnceItIsBack(String scenario)
            throws Exception {
        runScenario(scenario, 120);
    }

    @org.junit.jupiter.api.Test
    void aCaptureListenerThatThrowsOnEveryCallNeitherStopsNorSlowsItsStream() throws Exception {
        String printed = runScenario("listener-throws", 120);
        // One line per stream (PulseAudio, JACK), not one per callback.
        assertEquals(2, printed.lines().filter(l -> l.contains("onInputAvailable threw")).count(), printed);
    }

    @ParameterizedTest
    @ValueSource(strings = {"sink-removed", "pulse-stalled"})
    void aDeviceRemovedOrAServerStalledUnderRunningStreams(String scenario) throws Exception {
        runScenario(scenario, 120);
    }

    @org.junit.jupiter.api.Test
    void streamsOpenedAndClosedWhileTheOnlySinkComesAndGoes() throws Exception {
        runScenario("sink-churn", 120, "20");
    }
}
