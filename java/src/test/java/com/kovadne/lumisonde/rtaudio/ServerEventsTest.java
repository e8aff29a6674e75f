package com.kovadne.lumisonde.rtaudio;

import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.snapchat.djinni.Outcome;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * What the user or the desktop does to the sound server under running streams: a sink suspended
 * and resumed, a stream moved to another sink, the default sink switched, and how long a click
 * takes from enqueue to the sink's monitor. Runs on the server of the run (PulseAudio, or
 * PipeWire through its PulseAudio server), on two null sinks of its own so that the other tests'
 * default sink is left as it was.
 */
class ServerEventsTest {
    private static final int RATE = 48000;
    private static final int FRAMES = 480; // 10 ms: 100 callbacks a second
    private static final int BYTES = FRAMES * 2 * 2; // 16-bit stereo
    private static final String A = "events_a", B = "events_b";

    private final List<String> modules = new ArrayList<>();

    @BeforeEach
    void twoSinks() throws Exception {
        for (String s : List.of(A, B)) {
            modules.add(TestServers.pactl("load-module", "module-null-sink", "sink_name=" + s, "rate=48000",
                    "sink_properties=device.description=" + s));
        }
        for (String s : List.of(A, B)) {
            // PipeWire's session manager sets a new sink up (at 40 %) a moment after the load.
            retry(() -> TestServers.pactl("set-sink-volume", s, "100%"));
            retry(() -> TestServers.pactl("set-source-volume", s + ".monitor", "100%"));
        }
        setDefaults(A);
    }

    @AfterEach
    void restoreDefaults() throws Exception {
        setDefaults(TestServers.require("PELLUCAST_PULSE_SINK"));
        for (String m : modules) TestServers.pactl("unload-module", m);
    }

    // --- helpers ------------------------------------------------------------------------------

    interface Step {
        void run() throws Exception;
    }

    static void retry(Step step) throws Exception {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (true) {
            try {
                step.run();
                return;
            } catch (AssertionError | Exception e) {
                if (System.nanoTime() > end) throw e;
                Thread.sleep(50);
            }
        }
    }

    static void setDefaults(String sink) throws Exception {
        TestServers.pactl("set-default-sink", sink);
        TestServers.pactl("set-default-source", sink + ".monitor");
        retry(() -> assertTrue(TestServers.pactl("info").contains("Default Sink: " + sink + "\n")));
    }

    /** The device named {@code name} with outputs (or inputs), found afresh. */
    static long device(JniAudioManager manager, String name, boolean output) {
        for (int attempt = 0; attempt < 20; attempt++) {
            for (JniAudioDevice d : manager.getDevices()) {
                if (d.getName().equals(name) && (output ? d.getOutputChannels() : d.getInputChannels()) > 0) return d.getId();
            }
            OutputStreamTest.sleep(100);
        }
        return fail("no " + (output ? "output" : "input") + " device " + name + " in " + manager.getDevices());
    }

    static long defaultInput(JniAudioManager manager) {
        for (JniAudioDevice d : manager.getDevices()) {
            if (d.getIsDefaultInput()) return d.getId();
        }
        return fail("no default input in " + manager.getDevices());
    }

    /** The sink-input indexes playing on {@code sink}. */
    static List<String> sinkInputsOn(String sink) throws Exception {
        String index = null;
        for (String line : TestServers.pactl("list", "short", "sinks").split("\n")) {
            String[] f = line.split("\t");
            if (f.length > 1 && f[1].equals(sink)) index = f[0];
        }
        List<String> inputs = new ArrayList<>();
        for (String line : TestServers.pactl("list", "short", "sink-inputs").split("\n")) {
            String[] f = line.split("\t");
            if (f.length > 1 && f[1].equals(index)) inputs.add(f[0]);
        }
        return inputs;
    }

    /**
     * A playback stream that a producer thread keeps eight buffers ahead of, with a 1 kHz tone
     * (PipeWire asks for a quantum of 1024 frames in a virtual machine, so callbacks come in bursts):
     * while the queue never runs dry, every callback takes one buffer, so buffers taken per
     * second is the stream's callback pace.
     */
    static final class Player implements AutoCloseable {
        final JniAudioManager manager = OutputStreamTest.pulse();
        final JniAudioOutputQueue queue;
        final AtomicLong offered = new AtomicLong();
        private final AtomicBoolean stop = new AtomicBoolean();
        private final Thread producer;

        Player(long device) {
            Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = manager.openOutputStream(device, RATE, 2,
                    JniAudioFormat.SINT16, FRAMES, BYTES, 0, 50, 0);
            assertTrue(o.isSuccess(), () -> "open failed: " + o.errorOrNull());
            queue = o.result();
            byte[] tone = OutputStreamTest.tone(16384);
            producer = new Thread(() -> {
                while (!stop.get()) {
                    if (queue.getStats().getQueueSize() < 8) {
                        queue.enqueue(tone);
                        offered.incrementAndGet();
                    } else {
                        OutputStreamTest.sleep(2);
                    }
                }
            }, "player");
            producer.start();
        }

        /** Buffers the stream took so far. */
        long taken() {
            return offered.get() - queue.getStats().getQueueSize();
        }

        /** Buffers taken per second over the next {@code millis}: the callback pace, or less if some played silence. */
        double pace(long millis) {
            long t0 = System.nanoTime(), n0 = taken();
            OutputStreamTest.sleep(millis);
            return (taken() - n0) * 1e9 / (System.nanoTime() - t0);
        }

        @Override
        public void close() throws InterruptedException {
            stop.set(true);
            producer.join(5000);
            manager.closeStream();
            queue.close();
            manager.close();
        }
    }

    /** parec on a monitor: whether the tone is heard in what it delivered after a mark. */
    static final class Ear implements AutoCloseable {
        final OutputStreamTest.Capture capture;

        Ear(String sink) throws Exception {
            capture = new OutputStreamTest.Capture(sink);
        }

        int mark() {
            return capture.size() / 4;
        }

        /** Waits up to {@code millis} for 100 ms of loud samples after frame {@code from}. */
        boolean hears(int from, long millis) {
            long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
            while (System.nanoTime() < end) {
                short[] left = capture.left();
                int loud = 0;
                for (int i = from; i < left.length; i++) if (Math.abs(left[i]) > 4000) loud++;
                if (loud > RATE / 10 * 6 / 10) return true; // the tone is above 4000 for 60 % of its samples
                OutputStreamTest.sleep(50);
            }
            return false;
        }

        @Override
        public void close() throws InterruptedException {
            capture.close();
        }
    }

    // --- the user and the desktop -------------------------------------------------------------

    @Test
    void aSinkSuspendedAndResumedUnderPlaybackAndCaptureCarriesOnAtItsPace() throws Exception {
        InputStreamTest.Recorder capture = new InputStreamTest.Recorder();
        try (Player player = new Player(device(player0(), A, true)); JniAudioManager in = OutputStreamTest.pulse()) {
            ByteBuffer block = ByteBuffer.allocateDirect(BYTES);
            assertNull(in.openInputStream(defaultInput(in), RATE, 2, JniAudioFormat.SINT16, block, BYTES, FRAMES, capture));
            try (Ear ear = new Ear(A)) {
                assertTrue(ear.hears(0, 5000), "the tone never reached the monitor");
            }

            TestServers.pactl("suspend-sink", A, "1");
            OutputStreamTest.sleep(1000);
            assertTrue(player.manager.isStreamRunning() && in.isStreamRunning(), "a suspend is not the end of a stream");
            TestServers.pactl("suspend-sink", A, "0");
            // A fresh recorder: on PipeWire 0.3.65 a monitor stream that lived through the suspend
            // records silence from then on, whoever plays.
            try (Ear ear = new Ear(A)) {
                assertTrue(ear.hears(0, 3000), "no tone on the monitor within 3 s of the resume");
            }
            OutputStreamTest.sleep(1000); // the stream catches up what the suspend held
            double pace = player.pace(2000);
            int calls = capture.calls.get();
            OutputStreamTest.sleep(1000);
            int perSecond = capture.calls.get() - calls;
            System.out.printf(Locale.ROOT, "after the resume: playback %.1f buffers/s, capture %d callbacks/s%n", pace, perSecond);
            assertTrue(pace > 90 && pace < 110, "playback after the resume: " + pace + " buffers/s");
            assertTrue(perSecond > 80 && perSecond < 120, "capture pace after the resume: " + perSecond + " callbacks/s");
            in.closeStream();
        }
        capture.assertNoFault();
    }

    @Test
    void aStreamTheUserMovesToAnotherSinkPlaysThereAtItsPace() throws Exception {
        try (Ear earA = new Ear(A); Ear earB = new Ear(B); Player player = new Player(device(player0(), A, true))) {
            assertTrue(earA.hears(0, 5000), "the tone never reached " + A);
            List<String> inputs = sinkInputsOn(A);
            assertTrue(inputs.size() == 1, "one stream on " + A + ": " + inputs);
            int moved = earB.mark();
            TestServers.pactl("move-sink-input", inputs.get(0), B);
            assertTrue(earB.hears(moved, 3000), "the tone did not reach " + B + " within 3 s of the move");
            assertTrue(player.manager.isStreamRunning());
            OutputStreamTest.sleep(1000);
            double pace = player.pace(2000);
            System.out.printf(Locale.ROOT, "after the move: %.1f buffers/s%n", pace);
            assertTrue(pace > 90 && pace < 110, "playback after the move: " + pace + " buffers/s");
            assertTrue(sinkInputsOn(A).isEmpty(), "the stream went back to " + A);
        }
    }

    // The fault: on PulseAudio, with the stream opened on the default sink, switching the
    // default dropped the blocking writer's pace to about 40 buffers a second; the same writer
    // also took only about 76 a second from a fresh stream's queue over the 7 s measured.
    @Test
    void switchingTheDefaultSinkWhilePlayingKeepsThePace() throws Exception {
        try (Player player = new Player(OutputStreamTest.defaultOutput(player0()))) {
            OutputStreamTest.sleep(2000); // a fresh stream takes a second or two to reach its pace
            double before = player.pace(2000);
            setDefaults(B);
            double[] after = new double[3];
            for (int i = 0; i < after.length; i++) after[i] = player.pace(1000);
            System.out.printf(Locale.ROOT, "buffers played per second before the switch %.1f, then each second %s%n", before,
                    Arrays.toString(after));
            assertTrue(player.manager.isStreamRunning(), "the stream stopped when the default changed");
            boolean steady = before > 90 && before < 110;
            for (double p : after) steady &= p > 85 && p < 115;
            assertTrue(steady, "buffers played per second (100 expected) before the switch " + before + ", then " + Arrays.toString(after));
        }
    }

    /**
     * A click enqueued on an idle playback stream (the queue empty, silence playing), heard by a
     * capture stream on the sink's monitor: enqueue to the click's sample, as the capture
     * callback dates it. A fault shows as one stage holding audio: PulseAudio's blocking writer
     * kept about 150 ms (and 145 ms is what a user measured there); a healthy path is well under.
     */
    @Test
    void aClickReachesTheMonitorWithinTheLatencyBound() throws Exception {
        final long boundMs = 100;
        final int clicks = 15;
        ByteBuffer block = ByteBuffer.allocateDirect(BYTES).order(ByteOrder.LITTLE_ENDIAN);
        AtomicLong heardAtNs = new AtomicLong();
        AtomicInteger armed = new AtomicInteger();
        JniAudioInputListener listener = () -> {
            long now = System.nanoTime();
            if (armed.get() == 0) return;
            for (int i = 0; i < FRAMES; i++) {
                if (Math.abs(block.getShort(4 * i)) > 8000) {
                    // The sample was recorded this many frames before the block was complete.
                    heardAtNs.set(now - (long) (FRAMES - i) * 1_000_000_000L / RATE);
                    armed.set(0);
                    return;
                }
            }
        };
        byte[] click = OutputStreamTest.marked(20000);
        List<Long> latencies = new ArrayList<>();
        try (JniAudioManager in = OutputStreamTest.pulse(); JniAudioManager out = OutputStreamTest.pulse()) {
            assertNull(in.openInputStream(defaultInput(in), RATE, 2, JniAudioFormat.SINT16, block, BYTES, FRAMES, listener));
            Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = out.openOutputStream(
                    OutputStreamTest.defaultOutput(out), RATE, 2, JniAudioFormat.SINT16, FRAMES, BYTES, 0, 50, 0);
            assertTrue(o.isSuccess(), () -> "open failed: " + o.errorOrNull());
            try (JniAudioOutputQueue queue = o.result()) {
                OutputStreamTest.sleep(2000); // both streams reach their pace
                for (int i = 0; i < clicks; i++) {
                    heardAtNs.set(0);
                    armed.set(1);
                    long sent = System.nanoTime();
                    queue.enqueue(click);
                    OutputStreamTest.waitFor(2000, () -> heardAtNs.get() != 0, "click " + i + " never came back");
                    latencies.add(TimeUnit.NANOSECONDS.toMillis(heardAtNs.get() - sent));
                    OutputStreamTest.sleep(150 + 37 * (i % 5)); // the next click at another phase of the periods
                }
                out.closeStream();
            }
            in.closeStream();
        }
        List<Long> sorted = new ArrayList<>(latencies);
        sorted.sort(null);
        long p50 = sorted.get(sorted.size() / 2);
        System.out.println("click to monitor (ms, in order): " + latencies + ", median " + p50);
        assertTrue(p50 <= boundMs, "a click takes " + p50 + " ms (median of " + latencies + ") to reach the monitor; "
                + "the bound is " + boundMs + " ms");
    }

    /** A manager only for finding devices; the streams open their own. */
    private JniAudioManager lister;

    private JniAudioManager player0() {
        if (lister == null) lister = OutputStreamTest.pulse();
        return lister;
    }

    @AfterEach
    void closeLister() {
        if (lister != null) lister.close();
        lister = null;
    }
}
