package com.kovadne.lumisonde;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.TimeUnit;

/**
 * A private sound server that a test starts, kills, stalls and restarts itself, on
 * unix:DIR/native: PulseAudio, or PipeWire with its PulseAudio server, as PELLUCAST_SOUND_SERVER
 * says (scripts/test runs the sound tests once per server). scripts/lib/sound-server starts it,
 * so the tests and the scripts run the same server the same way.
 */
public final class SoundServer implements AutoCloseable {
    /** "pulseaudio" (the default) or "pipewire". */
    public static String kind() {
        String kind = System.getenv("PELLUCAST_SOUND_SERVER");
        return kind == null || kind.isEmpty() ? "pulseaudio" : kind;
    }

    public static boolean isPipeWire() {
        return kind().equals("pipewire");
    }

    public final Path dir;
    private final List<String> sinks;
    private List<ProcessHandle> processes = List.of();

    /**
     * A server in {@code dir} with these null sinks ("name" or "name=description"; the first is
     * the default); call start().
     */
    public SoundServer(Path dir, String... sinks) {
        this.dir = dir;
        this.sinks = List.of(sinks);
    }

    /** Starts the server (again, at the same address, after kill() or stop()) and waits until it answers. */
    public SoundServer start() throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(List.of(script().toString(), kind(), dir.toString()));
        command.addAll(sinks);
        Process p = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (!p.waitFor(60, TimeUnit.SECONDS) || p.exitValue() != 0) {
            p.destroyForcibly();
            throw new IllegalStateException("the " + kind() + " server did not start in " + dir + " (see its logs there)");
        }
        List<ProcessHandle> started = new ArrayList<>();
        for (String pid : out.split("\n")) ProcessHandle.of(Long.parseLong(pid.trim())).ifPresent(started::add);
        processes = started;
        return this;
    }

    private static Path script() {
        String root = System.getenv("PELLUCAST_ROOT");
        return Path.of(root == null ? ".." : root, "scripts", "lib", "sound-server").toAbsolutePath();
    }

    public String address() {
        return "unix:" + dir.resolve("native");
    }

    /** Every process of the server (for PipeWire: its bus, pipewire, wireplumber, pipewire-pulse). */
    public List<Long> pids() {
        return processes.stream().map(ProcessHandle::pid).toList();
    }

    /** The process the clients speak to: pulseaudio, or pipewire-pulse. */
    public long protocolPid() {
        return processes.get(processes.size() - 1).pid();
    }

    public boolean isAlive() {
        return processes.stream().anyMatch(ProcessHandle::isAlive);
    }

    /** SIGKILL to every process, as a crash would: no goodbye to the clients. */
    public void kill() {
        for (ProcessHandle h : processes) h.destroyForcibly();
        awaitExit();
    }

    /** Sends SIGNAME (STOP, CONT) to every process of the server. */
    public void signal(String name) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(List.of("kill", "-" + name));
        for (long pid : pids()) command.add(Long.toString(pid));
        Process p = new ProcessBuilder(command).inheritIO().start();
        if (!p.waitFor(10, TimeUnit.SECONDS) || p.exitValue() != 0) throw new IllegalStateException("kill -" + name + " failed");
    }

    /** Stops the server (a stopped one is continued first) and waits until it has gone. */
    public void stop() {
        for (ProcessHandle h : processes) {
            if (!h.isAlive()) continue;
            try {
                signal("CONT");
            } catch (IOException | InterruptedException | IllegalStateException ignored) {
                // gone meanwhile
            }
            break;
        }
        for (ProcessHandle h : processes) h.destroy();
        awaitExit();
    }

    private void awaitExit() {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        for (ProcessHandle h : processes) {
            while (h.isAlive() && System.nanoTime() < deadline) sleep();
            if (h.isAlive()) h.destroyForcibly();
        }
        for (ProcessHandle h : processes) {
            while (h.isAlive() && System.nanoTime() < deadline + TimeUnit.SECONDS.toNanos(10)) sleep();
            if (h.isAlive()) throw new IllegalStateException("server process " + h.pid() + " survived SIGKILL");
        }
    }

    private static void sleep() {
        try {
            Thread.sleep(20);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    /** Whether {@code pid} is still one of the processes a sound server of ours runs (pids are reused). */
    public static boolean isServerProcess(long pid) {
        Optional<ProcessHandle> h = ProcessHandle.of(pid);
        String cmd = h.flatMap(p -> p.info().command()).orElse("");
        return cmd.endsWith("pulseaudio") || cmd.endsWith("pipewire") || cmd.endsWith("pipewire-pulse")
                || cmd.endsWith("wireplumber") || cmd.endsWith("dbus-daemon") || cmd.endsWith("jackd");
    }

    @Override
    public void close() {
        stop();
    }
}
