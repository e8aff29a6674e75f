package com.kovadne.lumisonde.rtaudio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.kovadne.lumisonde.common.JniAudioOutputStats;
import com.snapchat.djinni.Outcome;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.Test;

/**
 * The playback stream against the private servers: on PulseAudio what it plays comes back on the
 * null sink's monitor (recorded with parec), on JACK's dummy driver it runs at the period's pace.
 */
class OutputStreamTest {
    private static final int RATE = 48000;
    private static final int FRAMES = 480; // 10 ms
    private static final int BYTES = FRAMES * 2 * 2; // 16-bit stereo

    // --- helpers ------------------------------------------------------------------------------

    /** A null sink's monitor (the test server's own by default), recorded as 16-bit stereo at 48 kHz from start to close. */
    static final class Capture implements AutoCloseable {
        private final Process process;
        private final ByteArrayOutputStream data = new ByteArrayOutputStream();
        private final Thread reader;

        Capture() throws IOException {
            this(TestServers.require("PELLUCAST_PULSE_SINK"));
        }

        /** The monitor of {@code sink}. */
        Capture(String sink) throws IOException {
            process = new ProcessBuilder("parec", "--server=" + TestServers.require("PULSE_SERVER"),
                    "--device=" + sink + ".monitor", "--format=s16le", "--rate=48000", "--channels=2", "--raw",
                    "--latency-msec=10").redirectError(ProcessBuilder.Redirect.DISCARD).start();
            reader = new Thread(() -> {
                byte[] chunk = new byte[4096];
                try (InputStream in = process.getInputStream()) {
                    for (int n; (n = in.read(chunk)) > 0;) {
                        synchronized (data) {
                            data.write(chunk, 0, n);
                        }
                    }
                } catch (IOException ignored) {
                    // the process was stopped
                }
            }, "parec-reader");
            reader.start();
            waitFor(5000, () -> size() >= 4 * BYTES, "parec delivered nothing: is pulseaudio-utils installed?");
        }

        int size() {
            synchronized (data) {
                return data.size();
            }
        }

        short[] left() {
            byte[] bytes;
            synchronized (data) {
                bytes = data.toByteArray();
            }
            ByteBuffer b = ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN);
            short[] left = new short[bytes.length / 4];
            for (int i = 0; i < left.length; i++) {
                left[i] = b.getShort(4 * i);
            }
            return left;
        }

        @Override
        public void close() throws InterruptedException {
            process.destroy();
            process.waitFor(5, TimeUnit.SECONDS);
            reader.join(5000);
        }
    }

    static void waitFor(long millis, BooleanSupplier done, String what) {
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
        while (!done.getAsBoolean()) {
            if (System.nanoTime() > end) fail(what);
            try {
                Thread.sleep(5);
            } catch (InterruptedException e) {
                throw new AssertionError(e);
            }
        }
    }

    /**
     * The JACK server now and then refuses one of the short-lived clients that RtAudio 5.2 opens to
     * list devices: ask again before giving up.
     */
    static long defaultOutput(JniAudioManager manager) {
        for (int attempt = 0; attempt < 5; attempt++) {
            for (JniAudioDevice d : manager.getDevices()) {
                if (d.getIsDefaultOutput()) return d.getId();
            }
            sleep(200);
        }
        return fail("no default output in " + manager.getDevices());
    }

    static JniAudioManager pulse() {
        TestServers.require("PULSE_SERVER");
        return JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
    }

    /**
     * Opens a 10 ms 16-bit stereo stream on the default output. RtAudio 5.2 lists JACK clients as
     * devices, and one just closed may still be listed while the open lists again: the open then
     * finds a shifted device list, so it is tried again a few times.
     */
    static JniAudioOutputQueue open(JniAudioManager manager, int min, int max) {
        Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> outcome = null;
        for (int attempt = 0; attempt < 5; attempt++) {
            outcome = manager.openOutputStream(defaultOutput(manager), RATE, 2, JniAudioFormat.SINT16, FRAMES, BYTES,
                    min, max, 0);
            if (outcome.isSuccess()) break;
            sleep(300);
        }
        Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> last = outcome;
        assertTrue(last.isSuccess(), () -> "open failed: " + last.errorOrNull());
        assertTrue(manager.isStreamRunning());
        return last.result();
    }

    /** One 10 ms buffer of 16-bit stereo, every sample {@code value}. */
    static byte[] marked(int value) {
        ByteBuffer b = ByteBuffer.allocate(BYTES).order(ByteOrder.LITTLE_ENDIAN);
        while (b.hasRemaining()) b.putShort((short) value);
        return b.array();
    }

    /** 10 ms of a 1 kHz tone at {@code amplitude}: exactly 10 periods, so buffers join seamlessly. */
    static byte[] tone(int amplitude) {
        ByteBuffer b = ByteBuffer.allocate(BYTES).order(ByteOrder.LITTLE_ENDIAN);
        for (int i = 0; i < FRAMES; i++) {
            short s = (short) Math.round(amplitude * Math.sin(2 * Math.PI * 1000 * i / RATE));
            b.putShort(s).putShort(s);
        }
        return b.array();
    }

    /** The distinct non-zero values in order of appearance, each run counted once. */
    static List<Integer> runs(short[] samples) {
        List<Integer> runs = new ArrayList<>();
        int last = 0;
        for (short s : samples) {
            if (s != 0 && s != last) runs.add((int) s);
            last = s;
        }
        return runs;
    }

    /** Share of the block's energy at {@code hz} (1 for a pure tone at a bin's centre). */
    static double share(short[] x, int from, int n, double hz) {
        double w = 2 * Math.PI * hz / RATE, c = 2 * Math.cos(w), s1 = 0, s2 = 0, energy = 0;
        for (int i = from; i < from + n; i++) {
            double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
            energy += (double) x[i] * x[i];
        }
        double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        return power / (energy * n / 2);
    }

    /** Offers each buffer when fewer than {@code level} wait, as a paced producer would. */
    static void feed(JniAudioOutputQueue queue, List<byte[]> buffers, int level) {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        for (byte[] b : buffers) {
            while (queue.getStats().getQueueSize() >= level) {
                if (System.nanoTime() > end) fail("the stream stopped taking buffers");
                sleep(2);
            }
            queue.enqueue(b);
        }
    }

    static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            throw new AssertionError(e);
        }
    }

    // --- PulseAudio loopback -----------------------------------------------------------------------

    @Test
    void aToneOfferedIn10msBuffersComesBackOnTheMonitorAtItsLevel() throws Exception {
        final int amplitude = 16384; // -6 dBFS
        try (Capture capture = new Capture(); JniAudioManager manager = pulse()) {
            JniAudioOutputQueue queue = open(manager, 0, 8);
            sleep(600); // the stream runs and plays silence: nothing offered yet
            int beforeFirstOffer = capture.size() / 4;
            List<byte[]> buffers = new ArrayList<>();
            for (int i = 0; i < 200; i++) buffers.add(tone(amplitude));
            feed(queue, buffers, 3);
            waitFor(3000, () -> queue.getStats().getQueueSize() == 0, "the queue did not drain");
            sleep(300);
            manager.closeStream();
            queue.close();
            short[] left = capture.left();

            for (int i = 0; i < beforeFirstOffer; i++) {
                if (left[i] != 0) fail("sound at frame " + i + " before the first offer");
            }
            int start = beforeFirstOffer;
            while (start < left.length && left[start] == 0) start++;
            assertTrue(left.length - start >= RATE + 4800, "less than a second of tone came back");
            int from = start + 4800; // one full second well inside the tone
            assertTrue(share(left, from, RATE, 1000) > 0.99, "not a 1 kHz tone: " + share(left, from, RATE, 1000));
            assertTrue(share(left, from, RATE, 900) < 0.001);
            double rms = 0;
            for (int i = from; i < from + RATE; i++) rms += (double) left[i] * left[i];
            rms = Math.sqrt(rms / RATE);
            double db = 20 * Math.log10(rms / (amplitude / Math.sqrt(2)));
            assertTrue(Math.abs(db) < 0.1, "level off by " + db + " dB");
        }
    }

    @Test
    void minimumThreeHoldsThenPlaysInOfferOrderAndStatsResetOnRead() throws Exception {
        try (Capture capture = new Capture(); JniAudioManager manager = pulse()) {
            JniAudioOutputQueue queue = open(manager, 3, 100);
            sleep(300);
            for (int k = 1; k <= 3; k++) {
                queue.enqueue(marked(100 * k));
                sleep(200);
            }
            JniAudioOutputStats first = queue.getStats();
            assertEquals(new JniAudioOutputStats(3, 3, 0), first, "holding: all three wait");
            assertEquals(new JniAudioOutputStats(0, 3, 0), queue.getStats(), "peak and drops reset by the read");
            int beforeFourth = capture.size() / 4;
            List<byte[]> rest = new ArrayList<>();
            for (int k = 4; k <= 30; k++) rest.add(marked(100 * k));
            feed(queue, rest, 5); // the 4th finds 3 waiting: holding ends
            waitFor(3000, () -> queue.getStats().getQueueSize() == 0, "the queue did not drain");
            sleep(300);
            manager.closeStream();
            short[] left = capture.left();
            for (int i = 0; i < beforeFourth; i++) {
                if (left[i] != 0) fail("sound at frame " + i + " while holding");
            }
            List<Integer> expected = new ArrayList<>();
            for (int k = 1; k <= 30; k++) expected.add(100 * k);
            assertEquals(expected, runs(left), "every buffer once, in offer order");
            queue.close();
        }
    }

    @Test
    void aBurstDropsExactlyTheOffersThatNeverPlay() throws Exception {
        final int offers = 600;
        try (Capture capture = new Capture(); JniAudioManager manager = pulse()) {
            JniAudioOutputQueue queue = open(manager, 2, 4);
            long discarded = 0;
            // Two offers per 10 ms period for 3 s: the level stays above the maximum for over a
            // second, so the strategy empties the queue, more than once.
            for (int k = 1; k <= offers; k++) {
                queue.enqueue(marked(k));
                if (k % 2 == 0) sleep(10);
                if (k % 50 == 0) discarded += queue.getStats().getDiscardedBufferCount();
            }
            waitFor(5000, () -> queue.getStats().getQueueSize() == 0, "the queue did not drain");
            discarded += queue.getStats().getDiscardedBufferCount();
            sleep(300);
            manager.closeStream();
            List<Integer> played = runs(capture.left());
            for (int i = 1; i < played.size(); i++) {
                assertTrue(played.get(i - 1) < played.get(i), "out of order at " + i + ": " + played);
            }
            Set<Integer> distinct = new LinkedHashSet<>(played);
            assertEquals(played.size(), distinct.size(), "a buffer played twice");
            assertTrue(discarded > 0, "the burst never reached emptying");
            assertEquals(offers - played.size(), discarded, "drops counted = offers never played");
            queue.close();
        }
    }

    // --- failures ---------------------------------------------------------------------------------

    @Test
    void sizesRefusedBeforeAnythingOpens() {
        try (JniAudioManager manager = pulse()) {
            long device = defaultOutput(manager);
            Object[][] cases = {
                {FRAMES, 0, "maxQueueSize must be superior to zero: 0"},
                {0, 10, "frameCount must be superior to zero: 0"},
                {-1, 10, "frameCount must be superior to zero: -1"},
                {Integer.MAX_VALUE, 10, "frameCount must not exceed 65536: 2147483647"},
            };
            for (Object[] c : cases) {
                RuntimeException e = assertThrows(RuntimeException.class, () -> manager.openOutputStream(device, RATE,
                        2, JniAudioFormat.SINT16, (int) c[0], BYTES, 0, (int) c[1], 0));
                assertEquals(c[2], e.getMessage());
                assertFalse(manager.isStreamRunning());
            }
            open(manager, 0, 10).close(); // nothing was left open
            manager.closeStream();
        }
    }

    @Test
    void rtAudioRefusalsComeBackAsErrorsAndLeaveNoStream() {
        try (JniAudioManager manager = pulse()) {
            long device = defaultOutput(manager);
            long unknown = device + 1000;
            Object[][] cases = { // device, rate, channels
                {unknown, RATE, 2}, {device, RATE, 0}, {device, RATE, -1}, {device, RATE, 3}, {device, 0, 2},
                {device, -RATE, 2}, {device, Integer.MAX_VALUE, 2},
            };
            for (Object[] c : cases) {
                Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> r = manager.openOutputStream((long) c[0],
                        (int) c[1], (int) c[2], JniAudioFormat.SINT16, FRAMES, BYTES, 0, 10, 0);
                assertFalse(r.isSuccess(), () -> "opened with " + java.util.Arrays.toString(c));
                JniAudioErrorWrapper error = r.errorOrNull();
                assertNotNull(error.getLib());
                assertNull(error.getNonLib());
                assertEquals("Opening the output stream failed", error.getLib().getMessage());
                assertTrue(error.getLib().getErrorCode().startsWith("RTAUDIO_"), error.toString());
                assertFalse(error.getLib().getErrorText().isEmpty());
                assertFalse(manager.isStreamRunning());
            }
            open(manager, 0, 10).close();
            manager.closeStream();
        }
    }

    // The fault: a period larger than the playback buffer the server grants (at most 4 MiB on
    // both servers) made a stream that never called back, with no error and isStreamRunning true.
    @Test
    void aPeriodLargerThanTheServersPlaybackBufferIsRefusedAndOneThatFitsPlays() throws Exception {
        String name = "PellucastWide" + System.nanoTime();
        String module = TestServers.pactl("load-module", "module-null-sink", "sink_name=" + name, "channels=32",
                "rate=48000", "sink_properties=device.description=" + name);
        try (JniAudioManager manager = pulse()) {
            long wide = manager.getDevices().stream().filter(d -> d.getName().equals(name)).findFirst()
                    .orElseThrow().getId();
            int frameBytes = 32 * 4; // 32 channels of 32-bit float
            Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> tooLarge = manager.openOutputStream(wide, RATE, 32,
                    JniAudioFormat.FLOAT32, 65536, 65536 * frameBytes, 0, 10, 0); // 8 MiB a period
            assertFalse(tooLarge.isSuccess(), "opened a period of 8 MiB");
            assertEquals("RTAUDIO_INVALID_PARAMETER", tooLarge.errorOrNull().getLib().getErrorCode());
            assertTrue(tooLarge.errorOrNull().getLib().getErrorText().contains("65536 frames"),
                    tooLarge.errorOrNull().toString());
            assertEquals(-1, manager.getStreamLatency(), "a stream stayed open");

            int frames = 8192; // 1 MiB a period
            Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> fits = manager.openOutputStream(wide, RATE, 32,
                    JniAudioFormat.FLOAT32, frames, frames * frameBytes, 0, 10, 0);
            assertTrue(fits.isSuccess(), () -> "open failed: " + fits.errorOrNull());
            try (JniAudioOutputQueue queue = fits.result()) {
                for (int i = 0; i < 3; i++) queue.enqueue(new byte[frames * frameBytes]);
                waitFor(5000, () -> queue.getStats().getQueueSize() == 0, "the stream took no buffer");
                assertTrue(manager.isStreamRunning());
                manager.closeStream();
            }
        } finally {
            TestServers.pactl("unload-module", module);
        }
    }

    @Test
    void aSecondOpenIsInvalidUseAndTheRunningStreamPlaysOn() {
        try (JniAudioManager manager = pulse()) {
            JniAudioOutputQueue queue = open(manager, 0, 50);
            Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> second = manager.openOutputStream(
                    defaultOutput(manager), RATE, 2, JniAudioFormat.SINT16, FRAMES, BYTES, 0, 10, 0);
            assertFalse(second.isSuccess());
            assertEquals("Opening the output stream failed", second.errorOrNull().getLib().getMessage());
            assertEquals("RTAUDIO_INVALID_USE", second.errorOrNull().getLib().getErrorCode());
            assertTrue(manager.isStreamRunning());
            for (int i = 0; i < 20; i++) queue.enqueue(marked(1));
            waitFor(5000, () -> queue.getStats().getQueueSize() == 0, "the first stream stopped playing");
            manager.closeStream();
            queue.close();
        }
    }

    // --- lifetime ---------------------------------------------------------------------------------

    @Test
    void theQueueMayGoBeforeTheStreamCloses() {
        try (JniAudioManager manager = pulse()) {
            JniAudioOutputQueue queue = open(manager, 0, 100);
            for (int i = 0; i < 50; i++) queue.enqueue(marked(7));
            queue.close(); // the manager's share keeps it for the callback
            assertThrows(IllegalStateException.class, () -> queue.enqueue(marked(1)));
            assertThrows(IllegalStateException.class, queue::getStats);
            sleep(300);
            assertTrue(manager.isStreamRunning());
            manager.closeStream();

            // Left to the cleaner while it plays.
            WeakReference<JniAudioOutputQueue> weak = new WeakReference<>(open(manager, 0, 100));
            weak.get().enqueue(marked(3));
            for (int i = 0; i < 50 && weak.get() != null; i++) {
                System.gc();
                sleep(20);
            }
            assertNull(weak.get(), "the queue proxy was never collected");
            sleep(200);
            assertTrue(manager.isStreamRunning());
            manager.closeStream();
        }
    }

    @Test
    void offersAfterTheCloseAreKeptAndTheManagerMayCloseFirst() {
        JniAudioOutputQueue queue;
        try (JniAudioManager manager = pulse()) {
            queue = open(manager, 0, 100);
            manager.closeStream();
            for (int i = 0; i < 5; i++) queue.enqueue(marked(1));
            assertEquals(5, queue.getStats().getQueueSize(), "stored; nothing plays them");
            queue.close();

            queue = open(manager, 0, 100);
            queue.enqueue(marked(2));
        } // the manager closes with its stream open and playing
        queue.enqueue(marked(3));
        assertTrue(queue.getStats().getQueueSize() >= 1);
        queue.close();
    }

    // --- bad input --------------------------------------------------------------------------------

    @Test
    void anyBufferAndEveryFormatPlaysWithoutHarm() {
        try (JniAudioManager manager = pulse()) {
            JniAudioOutputQueue queue = open(manager, 0, 1000);
            assertThrows(Error.class, () -> queue.enqueue(null));
            for (byte[] b : List.of(new byte[0], new byte[1], new byte[BYTES - 1], new byte[BYTES + 1],
                    new byte[10 * BYTES], new byte[1 << 20])) {
                queue.enqueue(b);
            }
            waitFor(3000, () -> queue.getStats().getQueueSize() == 0, "odd buffers stopped the stream");
            assertTrue(manager.isStreamRunning());
            manager.closeStream();
            queue.close();

            int[] bufferSizes = {Integer.MIN_VALUE, -1, 0, 7, Integer.MAX_VALUE, BYTES};
            for (JniAudioFormat format : JniAudioFormat.values()) {
                int bufferSize = bufferSizes[format.ordinal()];
                Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> r = manager.openOutputStream(
                        defaultOutput(manager), RATE, 2, format, FRAMES, bufferSize, -1, -1, -1);
                assertTrue(r.isSuccess(), () -> format + ": " + r.errorOrNull());
                try (JniAudioOutputQueue q = r.result()) {
                    q.enqueue(new byte[BYTES * 8 + 3]); // a negative minimum holds for ever
                    assertThrows(Error.class, () -> manager.openOutputStream(defaultOutput(manager), RATE, 2, null,
                            FRAMES, BYTES, 0, 10, 0));
                    sleep(30);
                    assertEquals(new JniAudioOutputStats(1, 1, 0), q.getStats());
                }
                manager.closeStream();
            }
        }
    }

    @Test
    void aClosedManagerRefusesToOpen() {
        JniAudioManager manager = pulse();
        manager.close();
        assertThrows(IllegalStateException.class,
                () -> manager.openOutputStream(1, RATE, 2, JniAudioFormat.SINT16, FRAMES, BYTES, 0, 10, 0));
    }

    // --- JACK ---------------------------------------------------------------------------------------

    /** Records {@code ports} of the test JACK server for a second; the left channel's samples. */
    static short[] jackRecord(String port) throws IOException, InterruptedException {
        java.nio.file.Path wav = java.nio.file.Files.createTempFile("pellucast-jack", ".wav");
        try {
            Process p = new ProcessBuilder("jack_rec", "-f", wav.toString(), "-d", "1", "-b", "16", port)
                    .redirectErrorStream(true).start();
            String out = new String(p.getInputStream().readAllBytes());
            assertTrue(p.waitFor(10, TimeUnit.SECONDS) && p.exitValue() == 0, "jack_rec: " + out);
            ByteBuffer b = ByteBuffer.wrap(java.nio.file.Files.readAllBytes(wav)).order(ByteOrder.LITTLE_ENDIAN);
            b.position(12);
            while (b.remaining() >= 8) {
                String id = "" + (char) b.get() + (char) b.get() + (char) b.get() + (char) b.get();
                int size = b.getInt();
                if (id.equals("data")) {
                    short[] samples = new short[Math.min(size, b.remaining()) / 2];
                    b.asShortBuffer().get(samples);
                    return samples;
                }
                b.position(b.position() + size + (size & 1));
            }
            return fail("no data chunk in jack_rec's file");
        } finally {
            java.nio.file.Files.deleteIfExists(wav);
        }
    }

    /** The output port a new JACK client added (the stream's first channel). */
    static String newOutputPort(Set<String> before) throws IOException, InterruptedException {
        Process p = new ProcessBuilder("jack_lsp").redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes());
        p.waitFor(10, TimeUnit.SECONDS);
        for (String port : out.split("\n")) {
            if (!before.contains(port) && port.endsWith("outport 0")) return port;
        }
        return fail("no new JACK output port in " + out);
    }

    static Set<String> jackPorts() throws IOException, InterruptedException {
        Process p = new ProcessBuilder("jack_lsp").redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes());
        p.waitFor(10, TimeUnit.SECONDS);
        return new java.util.HashSet<>(List.of(out.split("\n")));
    }

    @Test
    void jackPlaysSilenceUntilOfferedThenTheBuffers() throws Exception {
        TestServers.require("JACK_DEFAULT_SERVER");
        Set<String> before = jackPorts();
        try (JniAudioManager manager = JniAudioManager.create(JniAudioApiType.UNIX_JACK)) {
            JniAudioOutputQueue queue = open(manager, 0, 1000);
            String port = newOutputPort(before);
            short[] silence = jackRecord(port);
            assertTrue(silence.length >= RATE / 2, "recorded " + silence.length + " samples");
            for (int i = 0; i < silence.length; i++) {
                if (silence[i] != 0) fail("sound at sample " + i + " with nothing offered");
            }
            for (int i = 0; i < 150; i++) queue.enqueue(marked(8192));
            short[] played = jackRecord(port);
            int marked = 0;
            for (short s : played) marked += s == 8192 ? 1 : 0;
            assertTrue(marked >= RATE / 2, "the offered buffers did not play: " + marked + " marked samples");
            manager.closeStream();
            queue.close();
        }
    }

    @Test
    void jackPlaysOneBufferPerPeriod() {
        TestServers.require("JACK_DEFAULT_SERVER");
        try (JniAudioManager manager = JniAudioManager.create(JniAudioApiType.UNIX_JACK)) {
            JniAudioOutputQueue queue = open(manager, 0, 1000);
            for (int i = 0; i < 300; i++) queue.enqueue(marked(5));
            waitFor(2000, () -> queue.getStats().getQueueSize() < 290, "JACK takes no buffers");
            long t0 = System.nanoTime();
            long level0 = queue.getStats().getQueueSize();
            sleep(1500);
            long taken = level0 - queue.getStats().getQueueSize();
            double perSecond = taken / ((System.nanoTime() - t0) / 1e9);
            // 480 frames at 48 kHz: 100 periods a second.
            assertTrue(perSecond > 80 && perSecond < 120, "took " + perSecond + " buffers a second");
            manager.closeStream();
            queue.close();
        }
    }
}
