package com.kovadne.lumisonde.reliability;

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

    private static final List<String> measures = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        String scenario = args[0];
        switch (scenario) {
            case "pulse-killed" -> serverKilled(scenario, JniAudioApiType.LINUX_PULSE, new OwnServers.Pulse());
            case "jack-killed" -> serverKilled(scenario, JniAudioApiType.UNIX_JACK, new OwnServers.Jack());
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
            measure("stopped-ms", ms(killed));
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
