package com.kovadne.lumisonde.reliability;

import com.kovadne.lumisonde.SoundServer;
import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioDevice;
import com.kovadne.lumisonde.rtaudio.JniAudioErrorWrapper;
import com.kovadne.lumisonde.rtaudio.JniAudioFormat;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.kovadne.lumisonde.rtaudio.JniAudioOutputQueue;
import com.snapchat.djinni.Outcome;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.BooleanSupplier;

/**
 * One stream fault scenario, run in a child JVM whose PULSE_SERVER and JACK_DEFAULT_SERVER name
 * the scenario's own servers (see {@link OwnServers}). Failures throw (exit status 1); what was
 * measured is printed as "measure SCENARIO key=value ..." lines for the parent test and the note.
 */
public final class StreamFaultsMain {
    static final int RATE = 48000;
    static final int FRAMES = 480;
    static final int BYTES = FRAMES * 2 * 2; // 16-bit stereo
    /** CPU time the whole JVM may use in the two seconds after a fault: a spinning thread takes 2000 ms. */
    static final long IDLE_CPU_MS = 300;
    /**
     * How soon a stream must show that its server died: a period or two, plus the poll and a busy
     * machine's scheduling. A stream that notices only when a write or read times out takes seconds.
     */
    static final long STOPPED_WITHIN_MS = 200;
    /** How long closeStream may take while the server is stopped (SIGSTOP): it must not wait for it. */
    static final long CLOSE_ON_STOPPED_SERVER_MS = 2000;

    private static final List<String> measures = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        String scenario = args[0];
        switch (scenario) {
            case "pulse-killed" -> serverKilled(scenario, JniAudioApiType.LINUX_PULSE, new OwnServers.Pulse());
            case "jack-killed" -> serverKilled(scenario, JniAudioApiType.UNIX_JACK, new OwnServers.Jack());
            case "listener-throws" -> {
                listenerThrows(JniAudioApiType.LINUX_PULSE, new OwnServers.Pulse());
                listenerThrows(JniAudioApiType.UNIX_JACK, new OwnServers.Jack());
            }
            case "sink-removed" -> sinkRemoved();
            case "pulse-stalled" -> pulseStalled();
            case "sink-churn" -> sinkChurn(Integer.parseInt(args[1]));
            default -> throw new IllegalArgumentException("no scenario " + scenario);
        }
        System.out.println("measure " + scenario + " " + String.join(" ", measures));
        System.out.println("scenario " + scenario + " passed");
    }

    // --- scenarios ---------------------------------------------------------------------------------

    /**
     * The server dies (SIGKILL) while a playback and a capture stream run: both stop, nothing
     * spins, every call still returns, and once the server is back a new manager works.
     */
    static void serverKilled(String name, JniAudioApiType api, OwnServers.Server server) throws Exception {
        server.start();
        try (JniAudioManager out = JniAudioManager.create(api); JniAudioManager in = JniAudioManager.create(api)) {
            JniAudioOutputQueue queue = openOutput(out);
            Capture capture = openInput(in);
            waitFor(10_000, () -> capture.calls.get() > 20, "capture callbacks did not arrive");
            for (int i = 0; i < 5; i++) queue.enqueue(new byte[BYTES]);

            server.kill();
            long killed = System.nanoTime();
            waitFor(10_000, () -> !out.isStreamRunning() && !in.isStreamRunning(),
                    "a stream still runs 10 s after its server died");
            long stoppedMs = ms(killed);
            measure("stopped-ms", stoppedMs);
            check(stoppedMs <= STOPPED_WITHIN_MS, "the streams stopped " + stoppedMs + " ms after the server died (at most "
                    + STOPPED_WITHIN_MS + " ms)");
            assertIdle("after the server died");
            long callsAtIdle = capture.calls.get();

            queue.enqueue(new byte[BYTES]);
            check(queue.getStats() != null, "getStats after the server died");
            measure("close-out-ms", timed(10, out::closeStream));
            measure("close-in-ms", timed(10, in::closeStream));
            check(!out.isStreamRunning() && !in.isStreamRunning(), "isStreamRunning after close");
            check(capture.calls.get() == callsAtIdle, "the listener was called after its stream stopped");
            measure("devices-while-down", out.getDevices().size());
            queue.close();

            server.start();
            try (JniAudioManager again = JniAudioManager.create(api); JniAudioManager again2 = JniAudioManager.create(api)) {
                check(!again.getDevices().isEmpty(), "a new manager lists no devices after the restart");
                JniAudioOutputQueue q2 = openOutput(again);
                Capture c2 = openInput(again2);
                waitFor(10_000, () -> c2.calls.get() > 20, "no capture callbacks after the restart");
                again.closeStream();
                again2.closeStream();
                q2.close();
            }
            // The managers that saw the server die work again too.
            JniAudioOutputQueue q3 = openOutput(out);
            out.closeStream();
            q3.close();
            measure("old-manager-reopens", true);
        } finally {
            server.close();
        }
    }

    /**
     * A capture listener that throws on every call (a RuntimeException or an Error in turn): the
     * stream goes on at its pace, nothing spins, and the stream closes as usual.
     */
    static void listenerThrows(JniAudioApiType api, OwnServers.Server server) throws Exception {
        server.start();
        try (JniAudioManager in = JniAudioManager.create(api)) {
            AtomicLong calls = new AtomicLong();
            ByteBuffer buffer = ByteBuffer.allocateDirect(BYTES);
            JniAudioErrorWrapper e = in.openInputStream(device(in, false), RATE, 2, JniAudioFormat.SINT16, buffer,
                    BYTES, FRAMES, () -> {
                        if (calls.incrementAndGet() % 2 == 0) throw new IllegalStateException("listener fails");
                        throw new Error("listener fails harder");
                    });
            check(e == null, "input open failed: " + e);
            waitFor(10_000, () -> calls.get() > 20, "no capture callbacks");
            long from = calls.get(), start = System.nanoTime();
            assertIdle("with a throwing listener");
            double perSecond = (calls.get() - from) * 1000.0 / ms(start);
            measure(api + "-calls-per-s", Math.round(perSecond));
            // 100 per second at 480 frames: a stream that stopped or lost its pace shows here.
            check(perSecond > 60, "the stream slowed or stopped under a throwing listener: " + perSecond + " calls/s");
            check(in.isStreamRunning(), "the stream stopped under a throwing listener");
            measure(api + "-close-ms", timed(10, in::closeStream));
            long after = calls.get();
            Thread.sleep(200);
            check(calls.get() == after, "the listener was called after closeStream");
        } finally {
            server.close();
        }
    }

    /**
     * The only sink (and with it its monitor, the default source) unloaded under a running
     * playback and capture stream: both stop without spinning, close, and open again once a sink
     * is back.
     */
    static void sinkRemoved() throws Exception {
        OwnServers.Pulse server = new OwnServers.Pulse();
        server.start();
        try (JniAudioManager out = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager in = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            JniAudioOutputQueue queue = openOutput(out);
            Capture capture = openInput(in);
            waitFor(10_000, () -> capture.calls.get() > 20, "capture callbacks did not arrive");

            OwnServers.Pulse.pactl("unload-module", OwnServers.Pulse.sinkModule());
            long removed = System.nanoTime();
            if (SoundServer.isPipeWire()) {
                // PipeWire puts a "Dummy Output" in the place of the last sink and moves the
                // streams there: they run on at their pace, playing into it and capturing silence.
                waitFor(10_000, () -> OwnServers.Pulse.pactl("list", "short", "sinks").contains("auto_null"),
                        "no Dummy Output in the place of the only sink");
                Thread.sleep(1000);
                long from = capture.calls.get();
                Thread.sleep(1000);
                long perSecond = capture.calls.get() - from;
                measure("capture-calls-per-s-on-dummy", perSecond);
                check(out.isStreamRunning() && in.isStreamRunning(), "a stream stopped when PipeWire moved it to the Dummy Output");
                check(perSecond > 60, "the capture stream on the Dummy Output's monitor ran at " + perSecond + " calls/s");
            } else {
                waitFor(10_000, () -> !out.isStreamRunning() && !in.isStreamRunning(),
                        "a stream still runs 10 s after its device was removed");
                measure("stopped-ms", ms(removed));
            }
            assertIdle("after the device went");
            queue.enqueue(new byte[BYTES]);
            measure("close-out-ms", timed(10, out::closeStream));
            measure("close-in-ms", timed(10, in::closeStream));
            queue.close();
            measure("devices-while-gone", out.getDevices().size());

            OwnServers.Pulse.pactl("load-module", "module-null-sink", "sink_name=" + OwnServers.Pulse.SINK, "rate=48000");
            OwnServers.Pulse.pactl("set-default-sink", OwnServers.Pulse.SINK);
            OwnServers.Pulse.pactl("set-default-source", OwnServers.Pulse.SINK + ".monitor");
            JniAudioOutputQueue q2 = openOutput(out);
            Capture c2 = openInput(in);
            waitFor(10_000, () -> c2.calls.get() > 20, "no capture callbacks on the device that came back");
            out.closeStream();
            in.closeStream();
            q2.close();
        } finally {
            server.close();
        }
    }

    /**
     * The server stopped (SIGSTOP) for {@code STALL_S} seconds under running streams. What needs
     * no answer from the server (isStreamRunning, enqueue, getStats) must return at once and
     * nothing may spin; what waits for the server is measured: how long each call was held.
     */
    static void pulseStalled() throws Exception {
        final int stallSeconds = 6;
        OwnServers.Pulse server = new OwnServers.Pulse();
        server.start();
        try (JniAudioManager out = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager in = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            JniAudioOutputQueue queue = openOutput(out);
            Capture capture = openInput(in);
            waitFor(10_000, () -> capture.calls.get() > 20, "capture callbacks did not arrive");

            server.signal("STOP");
            long stopped = System.nanoTime();
            measure("running-query-ms", timed(1, () -> {
                out.isStreamRunning();
                in.isStreamRunning();
            }));
            measure("enqueue-stats-ms", timed(1, () -> {
                queue.enqueue(new byte[BYTES]);
                queue.getStats();
            }));
            // A listing and an open on a new manager give up after their 3 s limit; the closes
            // never wait for the server.
            AtomicLong listMs = new AtomicLong(-1), openMs = new AtomicLong(-1);
            Future<Long> probing = started(() -> {
                try (JniAudioManager m = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
                    long t = System.nanoTime();
                    m.getDevices();
                    listMs.set(ms(t));
                    t = System.nanoTime();
                    Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = m.openOutputStream(1, RATE, 2,
                            JniAudioFormat.SINT16, FRAMES, BYTES, 0, 50, 0);
                    openMs.set(ms(t));
                    m.closeStream();
                    return o;
                }
            });
            Future<Long> closingOut = started(() -> {
                out.closeStream();
                return null;
            });
            Future<Long> closingIn = started(() -> {
                in.closeStream();
                return null;
            });
            assertIdle("while the server is stopped");
            Thread.sleep(Math.max(0, TimeUnit.SECONDS.toMillis(stallSeconds) - ms(stopped)));
            measure("stall-s", stallSeconds);
            measure("list-done-during-stall", listMs.get() >= 0);
            measure("open-done-during-stall", openMs.get() >= 0);
            measure("close-out-done-during-stall", closingOut.isDone());
            measure("close-in-done-during-stall", closingIn.isDone());
            check(closingOut.isDone() && closingIn.isDone(), "closeStream waited for the stopped server");
            server.signal("CONT");
            probing.get(20, TimeUnit.SECONDS);
            measure("list-ms", listMs.get());
            measure("open-ms", openMs.get());
            long closeOutMs = closingOut.get(20, TimeUnit.SECONDS), closeInMs = closingIn.get(20, TimeUnit.SECONDS);
            measure("close-out-ms", closeOutMs);
            measure("close-in-ms", closeInMs);
            check(!out.isStreamRunning() && !in.isStreamRunning(), "a stream runs after its close returned");
            queue.close();

            try (JniAudioManager again = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
                check(!again.getDevices().isEmpty(), "no devices after the server went on");
                JniAudioOutputQueue q2 = openOutput(again);
                again.closeStream();
                q2.close();
            }
            Capture c2 = openInput(in);
            waitFor(10_000, () -> c2.calls.get() > 20, "no capture callbacks after the server went on");
            in.closeStream();
            // Last, so that a slow close does not hide what the checks above find.
            check(closeOutMs <= CLOSE_ON_STOPPED_SERVER_MS && closeInMs <= CLOSE_ON_STOPPED_SERVER_MS,
                    "closeStream waited for the stopped server: playback " + closeOutMs + " ms, capture " + closeInMs
                            + " ms (at most " + CLOSE_ON_STOPPED_SERVER_MS + " ms)");
        } finally {
            server.close();
        }
    }

    /**
     * One thread opens and closes playback and capture streams in turn on the default devices
     * while another process unloads and loads the only sink as fast as pactl can, for
     * {@code seconds}: every open returns a queue or an error, and the JVM survives.
     */
    static void sinkChurn(int seconds) throws Exception {
        OwnServers.Pulse server = new OwnServers.Pulse();
        server.start();
        Path count = OwnServers.dir().resolve("churn-count");
        String loop = "n=0; while :; do pactl unload-module module-null-sink >/dev/null 2>&1; "
                + "pactl load-module module-null-sink sink_name=" + OwnServers.Pulse.SINK + " rate=48000 >/dev/null 2>&1; "
                + "n=$((n+1)); echo $n > " + count + ".new && mv " + count + ".new " + count + "; done";
        Process churn = new ProcessBuilder("bash", "-c", loop).redirectErrorStream(true)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        long opened = 0, refused = 0, noDevice = 0, cycles = 0;
        long start = System.nanoTime(), end = start + TimeUnit.SECONDS.toNanos(seconds);
        try {
            while (System.nanoTime() < end) {
                try (JniAudioManager m = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
                    for (int i = 0; i < 10 && System.nanoTime() < end; i++, cycles++) {
                        boolean output = i % 2 == 0;
                        Long id = null;
                        for (JniAudioDevice d : m.getDevices()) {
                            if (output ? d.getIsDefaultOutput() : d.getIsDefaultInput()) id = d.getId();
                        }
                        if (id == null) {
                            noDevice++;
                            continue;
                        }
                        boolean ok;
                        if (output) {
                            Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = m.openOutputStream(id, RATE, 2,
                                    JniAudioFormat.SINT16, FRAMES, BYTES, 0, 50, 0);
                            check(o != null && (o.isSuccess() ? o.result() != null : o.errorOrNull() != null),
                                    "an output open returned neither a queue nor an error");
                            ok = o.isSuccess();
                            if (ok) o.result().enqueue(new byte[BYTES]);
                            m.closeStream();
                            if (ok) o.result().close();
                        } else {
                            JniAudioErrorWrapper e = m.openInputStream(id, RATE, 2, JniAudioFormat.SINT16,
                                    ByteBuffer.allocateDirect(BYTES), BYTES, FRAMES, () -> {});
                            ok = e == null;
                            check(ok || e.getLib() != null || e.getNonLib() != null, "an empty error");
                            m.closeStream();
                        }
                        check(!m.isStreamRunning(), "a stream runs after closeStream");
                        if (ok) opened++;
                        else refused++;
                    }
                }
            }
        } finally {
            churn.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
            server.close();
        }
        double s = ms(start) / 1000.0;
        long sinkCycles = Files.exists(count) ? Long.parseLong(Files.readString(count).trim()) : 0;
        measure("seconds", Math.round(s));
        measure("open-close-cycles", cycles);
        measure("opened", opened);
        measure("refused", refused);
        measure("no-default-device", noDevice);
        measure("cycles-per-s", Math.round(cycles / s));
        measure("sink-cycles-per-s", Math.round(sinkCycles / s));
        check(sinkCycles > 0, "the sink never came and went");
        check(opened > 0, "no open succeeded while the sink came and went");
    }

    // --- streams -----------------------------------------------------------------------------------

    static final class Capture {
        final ByteBuffer buffer = ByteBuffer.allocateDirect(BYTES);
        final AtomicLong calls = new AtomicLong();
    }

    static long device(JniAudioManager manager, boolean output) {
        ArrayList<JniAudioDevice> devices = manager.getDevices();
        for (JniAudioDevice d : devices) {
            if (output ? d.getIsDefaultOutput() : d.getIsDefaultInput()) return d.getId();
        }
        for (JniAudioDevice d : devices) {
            if ((output ? d.getOutputChannels() : d.getInputChannels()) >= 2) return d.getId();
        }
        throw new AssertionError("no " + (output ? "output" : "input") + " device in " + devices);
    }

    static JniAudioOutputQueue openOutput(JniAudioManager manager) {
        Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = manager.openOutputStream(device(manager, true), RATE, 2,
                JniAudioFormat.SINT16, FRAMES, BYTES, 0, 50, 0);
        check(o.isSuccess(), "output open failed: " + o.errorOrNull());
        check(manager.isStreamRunning(), "output stream not running after open");
        return o.result();
    }

    static Capture openInput(JniAudioManager manager) {
        Capture c = new Capture();
        JniAudioErrorWrapper e = manager.openInputStream(device(manager, false), RATE, 2, JniAudioFormat.SINT16,
                c.buffer, BYTES, FRAMES, c.calls::incrementAndGet);
        check(e == null, "input open failed: " + e);
        check(manager.isStreamRunning(), "input stream not running after open");
        return c;
    }

    // --- measuring ---------------------------------------------------------------------------------

    static void measure(String key, Object value) {
        measures.add(key + "=" + value);
    }

    static long ms(long since) {
        return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - since);
    }

    private static final ExecutorService calls = Executors.newCachedThreadPool(r -> {
        Thread t = new Thread(r, "bounded-call");
        t.setDaemon(true);
        return t;
    });

    /** Runs {@code call} on another thread and fails if it takes longer than {@code seconds}; its time in ms. */
    static long timed(int seconds, Runnable call) throws Exception {
        long start = System.nanoTime();
        Future<?> f = calls.submit(call);
        try {
            f.get(seconds, TimeUnit.SECONDS);
        } catch (TimeoutException e) {
            throw new AssertionError("a call still blocks after " + seconds + " s", e);
        }
        return ms(start);
    }

    /** Starts {@code call} on another thread: its future answers how long it took. */
    static Future<Long> started(Callable<?> call) {
        return calls.submit(() -> {
            long start = System.nanoTime();
            call.call();
            return ms(start);
        });
    }

    /** The JVM's CPU time over the next two seconds stays near idle; names the busiest thread if not. */
    static void assertIdle(String when) throws IOException, InterruptedException {
        Map<String, long[]> before = threadTicks();
        Thread.sleep(2000);
        Map<String, long[]> after = threadTicks();
        long total = 0, top = 0;
        String busiest = "-";
        for (Map.Entry<String, long[]> e : after.entrySet()) {
            long[] b = before.get(e.getKey());
            long delta = e.getValue()[0] - (b == null ? 0 : b[0]);
            total += delta;
            if (delta > top) {
                top = delta;
                busiest = e.getKey();
            }
        }
        long tickMs = 10; // USER_HZ is 100 on Linux
        measure("cpu-2s-ms", total * tickMs);
        check(total * tickMs < IDLE_CPU_MS, "the JVM used " + total * tickMs + " ms of CPU in the 2 s " + when
                + "; busiest thread " + busiest + " with " + top * tickMs + " ms");
    }

    /** Per thread ("tid name"): user + system ticks, from /proc/self/task. */
    static Map<String, long[]> threadTicks() throws IOException {
        Map<String, long[]> ticks = new HashMap<>();
        try (var tasks = Files.list(Path.of("/proc/self/task"))) {
            for (Path task : (Iterable<Path>) tasks::iterator) {
                String stat;
                try {
                    stat = Files.readString(task.resolve("stat"));
                } catch (IOException gone) {
                    continue;
                }
                String name = stat.substring(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
                String[] f = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
                // after the name: state is field 3, utime 14 and stime 15 (1-based over the whole line)
                ticks.put(task.getFileName() + " " + name, new long[] {Long.parseLong(f[11]) + Long.parseLong(f[12])});
            }
        }
        return ticks;
    }

    static void waitFor(long millis, BooleanSupplier done, String what) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
        while (!done.getAsBoolean()) {
            if (System.nanoTime() > end) throw new AssertionError(what);
            Thread.sleep(10);
        }
    }

    static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }
}
