package com.kovadne.lumisonde.reliability;

import com.kovadne.lumisonde.SoundServer;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Sound servers that a fault scenario starts, kills, stalls and restarts itself. Each lives in the
 * scenario's own folder (the PulseAudio-protocol socket there, JACK under the scenario's own server name),
 * and every pid is appended to the folder's "pids" file so that the parent test can stop what a
 * crashed scenario left behind. Nothing here touches a server it did not start.
 */
final class OwnServers {
    private OwnServers() {}

    /** The folder and JACK name a scenario's child JVM was given by its parent. */
    static Path dir() {
        return Path.of(System.getenv("PELLUCAST_FAULTS_DIR"));
    }

    /** One server process of ours. */
    abstract static class Server implements AutoCloseable {
        Process process;

        abstract void start() throws IOException, InterruptedException;

        long pid() {
            return process.pid();
        }

        /** SIGKILL, as a crash would: no goodbye to the clients. */
        void kill() throws InterruptedException {
            process.destroyForcibly();
            if (!process.waitFor(10, TimeUnit.SECONDS)) throw new IllegalStateException("server " + pid() + " survived SIGKILL");
        }

        void signal(String name) throws IOException, InterruptedException {
            Process p = new ProcessBuilder("kill", "-" + name, Long.toString(pid())).inheritIO().start();
            if (!p.waitFor(10, TimeUnit.SECONDS) || p.exitValue() != 0) throw new IllegalStateException("kill -" + name + " failed");
        }

        @Override
        public void close() throws InterruptedException {
            if (process == null || !process.isAlive()) return;
            try {
                signal("CONT"); // a stopped server would not see the TERM
            } catch (IOException | IllegalStateException ignored) {
                // gone meanwhile
            }
            process.destroy();
            if (!process.waitFor(10, TimeUnit.SECONDS)) process.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
        }

        void recordPid() throws IOException {
            Files.writeString(dir().resolve("pids"), process.pid() + "\n", StandardCharsets.UTF_8,
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND);
        }
    }

    /**
     * The PulseAudio-protocol server of the run (PulseAudio, or PipeWire with pipewire-pulse: see
     * {@link SoundServer}) on unix:DIR/native (the PULSE_SERVER the child was started with), one
     * null sink. Killing or stopping it reaches every process of the server.
     */
    static final class Pulse extends Server {
        static final String SINK = "faults_null";
        private final SoundServer server = new SoundServer(dir(), SINK);

        @Override
        void start() throws IOException, InterruptedException {
            server.start();
            for (long pid : server.pids()) {
                Files.writeString(dir().resolve("pids"), pid + "\n", StandardCharsets.UTF_8,
                        StandardOpenOption.CREATE, StandardOpenOption.APPEND);
            }
        }

        @Override
        long pid() {
            return server.protocolPid();
        }

        @Override
        void kill() {
            server.kill();
        }

        @Override
        void signal(String name) throws IOException, InterruptedException {
            server.signal(name);
        }

        @Override
        public void close() {
            server.close();
        }

        /** pactl against this server; its output, or IllegalStateException. */
        static String pactl(String... args) {
            List<String> command = new ArrayList<>(List.of("pactl", "-s", System.getenv("PULSE_SERVER")));
            command.addAll(List.of(args));
            try {
                Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
                String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
                if (!p.waitFor(20, TimeUnit.SECONDS) || p.exitValue() != 0) {
                    throw new IllegalStateException("pactl " + String.join(" ", args) + ": " + out);
                }
                return out;
            } catch (IOException e) {
                throw new IllegalStateException("pactl could not run (is pulseaudio-utils installed?)", e);
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }

        /** The module index of the null sink. */
        static String sinkModule() {
            for (String line : pactl("list", "short", "modules").split("\n")) {
                String[] f = line.split("\t");
                if (f.length > 2 && f[1].equals("module-null-sink") && f[2].contains("sink_name=" + SINK)) return f[0];
            }
            throw new IllegalStateException("no null sink module: " + pactl("list", "short", "modules"));
        }
    }

    /** jackd on the dummy driver under JACK_DEFAULT_SERVER (the child's environment). */
    static final class Jack extends Server {
        @Override
        void start() throws IOException, InterruptedException {
            String name = System.getenv("JACK_DEFAULT_SERVER");
            ProcessBuilder pb = new ProcessBuilder("jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000",
                    "-p", "480");
            pb.redirectOutput(dir().resolve("jack-" + System.nanoTime() + ".log").toFile()).redirectErrorStream(true);
            process = pb.start();
            recordPid();
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(15);
            while (true) {
                Process lsp = new ProcessBuilder("jack_lsp").redirectErrorStream(true).start();
                String out = new String(lsp.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
                if (lsp.waitFor(10, TimeUnit.SECONDS) && lsp.exitValue() == 0 && out.contains("system:playback_1")) return;
                if (!process.isAlive() || System.nanoTime() > deadline) {
                    throw new IllegalStateException("jackd -n " + name + " did not start (see " + dir() + "): " + out);
                }
                Thread.sleep(100);
            }
        }

        @Override
        public void close() throws InterruptedException {
            super.close();
            // A JACK server that still exists under this name would refuse the next start.
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
            while (process != null && process.isAlive() && System.nanoTime() < deadline) Thread.sleep(50);
        }
    }
}
