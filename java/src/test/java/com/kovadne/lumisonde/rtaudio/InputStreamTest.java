package com.kovadne.lumisonde.rtaudio;

import com.kovadne.lumisonde.ChildJvm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BooleanSupplier;
import java.util.function.Supplier;
import org.junit.jupiter.api.Test;

class InputStreamTest {
    private static final int RATE = 48000;
    private static final int FRAMES = 480;
    private static final byte GUARD = 0x55;

    static JniAudioDevice device(JniAudioManager manager, String name) {
        for (JniAudioDevice d : manager.getDevices()) {
            if (d.getName().equals(name)) return d;
        }
        return fail(name + " missing from " + manager.getDevices());
    }

    static JniAudioDevice defaultInput(JniAudioManager manager) {
        for (JniAudioDevice d : manager.getDevices()) {
            if (d.getIsDefaultInput()) return d;
        }
        return fail("no default input in " + manager.getDevices());
    }

    static JniAudioManager jack() {
        TestServers.require("JACK_DEFAULT_SERVER");
        return JniAudioManager.create(JniAudioApiType.UNIX_JACK);
    }

    static JniAudioManager pulse() {
        TestServers.require("PULSE_SERVER");
        return JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
    }

    static void waitFor(String what, long seconds, BooleanSupplier done) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (!done.getAsBoolean()) {
            if (System.nanoTime() > deadline) fail("timed out waiting until " + what);
            Thread.sleep(5);
        }
    }

    static ByteBuffer guarded(int capacity) {
        ByteBuffer b = ByteBuffer.allocateDirect(capacity);
        for (int i = 0; i < capacity; i++) b.put(i, GUARD);
        return b;
    }

    /** Counts calls; remembers the calling thread; notes the first fault it sees. */
    static class Recorder implements JniAudioInputListener {
        final AtomicInteger calls = new AtomicInteger();
        final AtomicReference<Thread> thread = new AtomicReference<>();
        final AtomicReference<String> fault = new AtomicReference<>();

        @Override
        public void onInputAvailable() {
            Thread t = Thread.currentThread();
            if (!thread.compareAndSet(null, t) && thread.get() != t) {
                fault.compareAndSet(null, "called on " + t + " after " + thread.get());
            }
            check();
            calls.incrementAndGet();
        }

        void check() {}

        void assertNoFault() {
            assertNull(fault.get(), fault.get());
        }
    }

    @Test
    void jackCallsBackAtThePeriodsPaceOnOneDaemonThreadWritingExactlyBufferSizeBytes() throws Exception {
        final int capacity = 8192;
        final int bufferSize = 1000;  // less than a period delivers (480 frames x 2 x 4 bytes)
        ByteBuffer buffer = guarded(capacity);
        Recorder listener = new Recorder() {
            @Override
            void check() {
                // Each call must find [0, bufferSize) written afresh and the rest untouched;
                // the poison put back here shows whether the next call writes it again.
                for (int i = 0; i < capacity; i++) {
                    byte b = buffer.get(i);
                    if (i < bufferSize ? b == GUARD : b != GUARD) {
                        fault.compareAndSet(null, "byte " + i + " is " + b + " in call " + calls.get());
                        break;
                    }
                }
                for (int i = 0; i < bufferSize; i++) buffer.put(i, GUARD);
            }
        };
        Thread captureThread;
        try (JniAudioManager manager = jack()) {
            JniAudioDevice system = device(manager, "system");
            assertNull(manager.openInputStream(system.getId(), RATE, 2, JniAudioFormat.FLOAT32, buffer, bufferSize,
                    FRAMES, listener));
            assertTrue(manager.isStreamRunning());
            // 0 when the host API gives no figure; never the "no stream" answer while one is open.
            assertTrue(manager.getStreamLatency() >= 0, "latency " + manager.getStreamLatency());
            waitFor("the first callbacks", 10, () -> listener.calls.get() >= 10);
            int before = listener.calls.get();
            long t0 = System.nanoTime();
            Thread.sleep(2000);
            double perSecond = (listener.calls.get() - before) / ((System.nanoTime() - t0) / 1e9);
            assertTrue(perSecond > 80 && perSecond < 120, "callbacks per second: " + perSecond);
            listener.assertNoFault();

            captureThread = listener.thread.get();
            assertTrue(captureThread.isDaemon(), "the capture thread is attached as a daemon");
            assertTrue(Thread.getAllStackTraces().containsKey(captureThread));
            manager.closeStream();
            assertFalse(manager.isStreamRunning());
        }
        final Thread t = captureThread;
        waitFor("the capture thread is detached", 10, () -> !t.isAlive());
        assertFalse(Thread.getAllStackTraces().containsKey(t), "detached thread still listed");
        listener.assertNoFault();
    }

    @Test
    void bufferSizeZeroWritesNothingAndStillCallsTheListener() throws Exception {
        ByteBuffer buffer = guarded(4096);
        Recorder listener = new Recorder();
        try (JniAudioManager manager = jack()) {
            assertNull(manager.openInputStream(device(manager, "system").getId(), RATE, 1, JniAudioFormat.FLOAT32,
                    buffer, 0, FRAMES, listener));
            waitFor("20 callbacks", 10, () -> listener.calls.get() >= 20);
            manager.closeStream();
        }
        for (int i = 0; i < buffer.capacity(); i++) assertEquals(GUARD, buffer.get(i), "byte " + i);
        listener.assertNoFault();
    }

    @Test
    void aSecondOpenOnTheSameManagerIsInvalidUseAndTheFirstStreamGoesOn() throws Exception {
        Recorder first = new Recorder();
        Recorder second = new Recorder();
        try (JniAudioManager manager = pulse()) {
            long id = defaultInput(manager).getId();
            assertNull(manager.openInputStream(id, RATE, 2, JniAudioFormat.SINT16, ByteBuffer.allocateDirect(1920),
                    1920, FRAMES, first));
            JniAudioErrorWrapper error = manager.openInputStream(id, RATE, 2, JniAudioFormat.SINT16,
                    ByteBuffer.allocateDirect(1920), 1920, FRAMES, second);
            assertNotNull(error);
            assertNull(error.getNonLib());
            assertEquals("Opening the input stream failed", error.getLib().getMessage());
            assertEquals("RTAUDIO_INVALID_USE", error.getLib().getErrorCode());
            assertFalse(error.getLib().getErrorText().isEmpty());

            int before = first.calls.get();
            waitFor("the first stream's callbacks go on", 10, () -> first.calls.get() >= before + 20);
            assertTrue(manager.isStreamRunning());
            manager.closeStream();
            assertFalse(manager.isStreamRunning());
        }
        assertEquals(0, second.calls.get());
        first.assertNoFault();
    }

    @Test
    void aListenerThrowingOnEveryCallNeitherStopsTheStreamNorLeavesItsExceptionPending() throws Exception {
        // Under -Xcheck:jni a call into Java with an exception still pending is reported.
        AtomicInteger calls = new AtomicInteger();
        JniAudioInputListener thrower = () -> {
            calls.incrementAndGet();
            throw new IllegalStateException("listener fault " + calls.get());
        };
        try (JniAudioManager manager = jack()) {
            assertNull(manager.openInputStream(device(manager, "system").getId(), RATE, 1, JniAudioFormat.FLOAT32,
                    ByteBuffer.allocateDirect(1920), 1920, FRAMES, thrower));
            waitFor("100 throwing calls", 20, () -> calls.get() >= 100);
            assertTrue(manager.isStreamRunning());
            manager.closeStream();
        }
        // The same manager type opens and runs normally afterwards.
        Recorder after = new Recorder();
        try (JniAudioManager manager = jack()) {
            assertNull(manager.openInputStream(device(manager, "system").getId(), RATE, 1, JniAudioFormat.FLOAT32,
                    ByteBuffer.allocateDirect(1920), 1920, FRAMES, after));
            waitFor("callbacks after the throwing stream", 10, () -> after.calls.get() >= 10);
            manager.closeStream();
        }
        after.assertNoFault();
    }

    @Test
    void argumentsThatWouldWriteOutsideTheBufferAreRefusedBeforeAnythingOpens() throws Exception {
        Recorder listener = new Recorder();
        ByteBuffer direct = ByteBuffer.allocateDirect(1024);
        record Bad(String what, Class<? extends Throwable> kind, String message, ByteBuffer buffer, int size,
                JniAudioInputListener listener, JniAudioFormat format) {}
        List<Bad> cases = List.of(
                new Bad("negative size", RuntimeException.class, "bufferSize must not be negative, got -1", direct,
                        -1, listener, JniAudioFormat.SINT16),
                new Bad("past the end", RuntimeException.class,
                        "bufferSize 1025 exceeds the buffer's capacity of 1024 bytes", direct, 1025, listener,
                        JniAudioFormat.SINT16),
                new Bad("read-only", RuntimeException.class, "the buffer is read-only", direct.asReadOnlyBuffer(),
                        16, listener, JniAudioFormat.SINT16),
                new Bad("null listener", RuntimeException.class, "the listener must not be null", direct, 16, null,
                        JniAudioFormat.SINT16),
                new Bad("heap buffer", RuntimeException.class, "ByteBuffer is not allocated with allocateDirect()",
                        ByteBuffer.allocate(1024), 16, listener, JniAudioFormat.SINT16),
                new Bad("null buffer", Error.class, "", null, 16, listener, JniAudioFormat.SINT16),
                new Bad("null format", Error.class, "", direct, 16, listener, null));
        try (JniAudioManager manager = pulse()) {
            long id = defaultInput(manager).getId();
            for (Bad c : cases) {
                Throwable t = assertThrows(Throwable.class, () -> manager.openInputStream(id, RATE, 2, c.format,
                        c.buffer, c.size, FRAMES, c.listener), c.what);
                assertSame(c.kind, t.getClass(), c.what + ": " + t);
                assertTrue(t.getMessage() != null && t.getMessage().contains(c.message), c.what + ": " + t);
                assertFalse(manager.isStreamRunning(), c.what);
            }
            // Nothing was left open: a sound open succeeds on the same manager.
            assertNull(manager.openInputStream(id, RATE, 2, JniAudioFormat.SINT16, direct, 1024, FRAMES, listener));
            waitFor("callbacks", 10, () -> listener.calls.get() >= 5);
            manager.closeStream();
        }
        listener.assertNoFault();
    }

    @Test
    void pulseLoopbackDeliversAOneKilohertzToneAtItsLevel() throws Exception {
        String sink = TestServers.require("PELLUCAST_PULSE_SINK");
        final double amplitude = 0.25;  // -12 dBFS
        final int bufferSize = FRAMES * 2 * 2;
        final short[] captured = new short[RATE * 2 * 4];  // 4 s of stereo
        ByteBuffer buffer = ByteBuffer.allocateDirect(bufferSize).order(ByteOrder.LITTLE_ENDIAN);
        AtomicInteger filled = new AtomicInteger();
        AtomicInteger loud = new AtomicInteger();
        JniAudioInputListener reader = () -> {
            // Read inside the call: the next callback overwrites the buffer. Keep what comes
            // once the tone has arrived.
            boolean tone = loud.get() > 0;
            for (int i = 0; i < bufferSize / 2 && !tone; i++) tone = Math.abs(buffer.getShort(2 * i)) > 1000;
            if (!tone) return;
            loud.incrementAndGet();
            int at = filled.get();
            for (int i = 0; i < bufferSize / 2 && at < captured.length; i++) captured[at++] = buffer.getShort(2 * i);
            filled.set(at);
        };
        Process player = new ProcessBuilder("pacat", "--playback", "--raw", "--format=s16le", "--rate=" + RATE,
                "--channels=2", "--device=" + sink, "--latency-msec=20")
                .redirectErrorStream(true).start();
        try (JniAudioManager manager = pulse(); OutputStream toPlayer = player.getOutputStream()) {
            JniAudioDevice monitor = defaultInput(manager);
            assertEquals("Monitor of Null Output", monitor.getName());
            assertNull(manager.openInputStream(monitor.getId(), RATE, 2, JniAudioFormat.SINT16, buffer, bufferSize,
                    FRAMES, reader));
            byte[] chunk = new byte[FRAMES * 4];
            long frame = 0;
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
            while (filled.get() < captured.length && System.nanoTime() < deadline) {
                for (int i = 0; i < FRAMES; i++, frame++) {
                    short s = (short) Math.round(amplitude * 32767 * Math.sin(2 * Math.PI * 1000 * frame / RATE));
                    for (int ch = 0; ch < 2; ch++) {
                        chunk[4 * i + 2 * ch] = (byte) s;
                        chunk[4 * i + 2 * ch + 1] = (byte) (s >> 8);
                    }
                }
                toPlayer.write(chunk);  // pacat paces the writes at the sink's rate
                toPlayer.flush();
            }
            manager.closeStream();
        } finally {
            player.destroy();
            player.waitFor(5, TimeUnit.SECONDS);
        }
        assertEquals(captured.length, filled.get(), "the tone did not come back on the monitor");

        // The last 2 s, left channel: level by RMS, frequency by rising zero crossings.
        int n = RATE * 2;
        double sumSquares = 0;
        int crossings = 0;
        for (int i = 0; i < n; i++) {
            double x = captured[captured.length - 2 * n + 2 * i] / 32768.0;
            double right = captured[captured.length - 2 * n + 2 * i + 1] / 32768.0;
            assertEquals(x, right, 1e-3, "both channels carry the tone");
            sumSquares += x * x;
            if (i > 0 && captured[captured.length - 2 * n + 2 * (i - 1)] < 0 && x >= 0) crossings++;
        }
        double rms = Math.sqrt(sumSquares / n);
        assertEquals(amplitude / Math.sqrt(2), rms, 0.1 * amplitude / Math.sqrt(2), "level (RMS)");
        assertEquals(2000, crossings, 4, "1 kHz over 2 s");
    }

    @Test
    void openCloseCyclesReleaseEveryListenerAndBuffer() throws Exception {
        // RtAudio's PulseAudio open and close take about 0.4 s here, so the default is 150 cycles;
        // -Dpellucast.captureCycles=1000 runs the thousand (about 7 minutes).
        final int cycles = Integer.getInteger("pellucast.captureCycles", 150);
        List<WeakReference<Object>> held = new ArrayList<>();
        int threadsBefore = Thread.getAllStackTraces().size();
        try (JniAudioManager manager = pulse()) {
            long id = defaultInput(manager).getId();
            for (int i = 0; i < cycles; i++) {
                Recorder listener = new Recorder();
                ByteBuffer buffer = ByteBuffer.allocateDirect(1920);
                held.add(new WeakReference<>(listener));
                held.add(new WeakReference<>(buffer));
                assertNull(manager.openInputStream(id, RATE, 2, JniAudioFormat.SINT16, buffer, 1920, FRAMES,
                        listener), "cycle " + i);
                // Every tenth cycle closes after the capture thread attached; the rest may close before.
                if (i % 10 == 0) waitFor("a callback in cycle " + i, 10, () -> listener.calls.get() > 0);
                manager.closeStream();
            }
        }
        Supplier<Long> alive = () -> held.stream().filter(r -> r.get() != null).count();
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (alive.get() > 0 && System.nanoTime() < deadline) {
            System.gc();
            Thread.sleep(50);
        }
        assertEquals(0, alive.get(), "listeners and buffers still held natively");
        assertTrue(Thread.getAllStackTraces().size() <= threadsBefore + 2,
                "capture threads left attached: " + Thread.getAllStackTraces().keySet());
    }

    @Test
    void theJvmExitsWhenMainReturnsWithACaptureStreamOpen() throws Exception {
        TestServers.require("PULSE_SERVER");
        ProcessBuilder pb = ChildJvm.builder(CaptureAtExitMain.class);
        pb.redirectErrorStream(true);
        Process p = pb.start();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        Thread drain = new Thread(() -> {
            try (InputStream in = p.getInputStream()) {
                in.transferTo(out);
            } catch (IOException ignored) {
                // the process ended
            }
        });
        drain.start();
        boolean exited = p.waitFor(30, TimeUnit.SECONDS);
        if (!exited) p.destroyForcibly().waitFor();
        drain.join(5000);
        String text = out.toString(StandardCharsets.UTF_8);
        assertTrue(exited, "the JVM did not exit with a capture stream open:\n" + text);
        assertEquals(0, p.exitValue(), text);
        assertTrue(text.contains("capturing"), text);
        assertFalse(text.contains("WARNING in native method") || text.contains("FATAL ERROR"), text);
    }
}
