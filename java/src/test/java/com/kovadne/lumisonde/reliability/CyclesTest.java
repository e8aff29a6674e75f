package com.kovadne.lumisonde.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.kovadne.lumisonde.ChildJvm;
import com.kovadne.lumisonde.macos.JniAudioDeviceChangeListener;
import com.kovadne.lumisonde.macos.JniMacosAudioDevices;
import com.kovadne.lumisonde.opus.JniOpusDecoderManager;
import com.kovadne.lumisonde.opus.JniOpusEncoderManager;
import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioErrorWrapper;
import com.kovadne.lumisonde.rtaudio.JniAudioFormat;
import com.kovadne.lumisonde.rtaudio.JniAudioInputListener;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.kovadne.lumisonde.rtaudio.JniAudioOutputQueue;
import com.snapchat.djinni.Outcome;
import java.util.concurrent.atomic.AtomicLong;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.junit.jupiter.api.Test;

/** A thousand make-use-close cycles of each object leave no memory, thread or reference behind. */
class CyclesTest {
    private static final int CYCLES = 1000;
    /**
     * The bound for every kind. After warm-up a thousand cycles measure well under it (stream and
     * manager cycles a few hundred KiB at most): neither the library nor RtAudio nor libpulse keeps
     * live heap per cycle, and what remains moves with the virtual machine's own native memory
     * (its compilers' arenas). A libpulse operation dropped without unref in every listing and
     * every open (as RtAudio's own PulseAudio probe did) made capture cycles grow by about 2 MiB.
     */
    private static final long MAX_GROWTH_KB = 1024;

    @BeforeAll
    static void requireServers() {
        if (System.getenv("PULSE_SERVER") == null) {
            fail("PULSE_SERVER is not set: run the tests with scripts/test, which starts the test servers");
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"noise", "resampler", "opus", "whiteboard", "manager", "devices", "output", "input"})
    void aThousandCyclesGrowNeitherMemoryNorThreads(String kind) throws Exception {
        long grownKb = cycleInChildJvm(kind);
        // The sanitizer's allocator keeps freed memory in quarantine: sizes mean nothing there.
        if (ChildJvm.underAddressSanitizer()) return;
        // Now and then glibc keeps a freed arena of an exited stream thread resident (a one-off
        // step of about 1.4 MiB, nothing live). A leak grows in every run, so a second run of
        // fresh cycles decides: only growth that repeats fails.
        if (grownKb >= MAX_GROWTH_KB) {
            System.out.println(kind + ": grew by " + grownKb + " KiB; running the cycles once more");
            grownKb = cycleInChildJvm(kind);
        }
        assertTrue(grownKb < MAX_GROWTH_KB,
                kind + ": resident memory grew by " + grownKb + " KiB over " + CYCLES + " cycles, twice");
    }

    /** Runs the cycles of {@code kind} in a child JVM, checks its threads, returns the RSS growth. */
    private static long cycleInChildJvm(String kind) throws Exception {
        Path out = Files.createTempFile("pellucast-cycles", ".out");
        try {
            Process p = ChildJvm.builder(List.of("-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch", "-XX:+UseSerialGC"),
                    CyclesMain.class, kind, Integer.toString(CYCLES))
                    .redirectErrorStream(true).redirectOutput(out.toFile()).start();
            if (!p.waitFor(240, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                fail(kind + ": the cycles hung");
            }
            String printed = Files.readString(out, StandardCharsets.UTF_8);
            assertEquals(0, p.exitValue(), () -> kind + ": child JVM failed:\n" + printed);
            Matcher m = Pattern.compile("rss-growth-kb (-?\\d+) threads-before (\\d+) threads-after (\\d+) "
                    + "native-threads-before (\\d+) native-threads-after (\\d+)").matcher(printed);
            assertTrue(m.find(), () -> kind + ": no result line:\n" + printed);
            System.out.println(kind + ": " + m.group());
            assertEquals(m.group(2), m.group(3), kind + ": Java threads left behind");
            assertTrue(Long.parseLong(m.group(5)) <= Long.parseLong(m.group(4)), kind + ": native threads left behind: " + m.group());
            return Long.parseLong(m.group(1));
        } finally {
            Files.deleteIfExists(out);
        }
    }

    @Test
    void listenersAndBuffersHandedToTheLibraryAreCollectableAfterClose() throws Exception {
        WeakReference<Object> listener = handOver(() -> {
            JniAudioDeviceChangeListener l = new JniAudioDeviceChangeListener() {
                @Override
                public void onListChanged() {}

                @Override
                public void onFormatsChanged() {}
            };
            try (JniMacosAudioDevices d = JniMacosAudioDevices.create(l)) {
                d.listenToAudioDeviceListChanges();
                d.listenToAudioDeviceFormatChanges();
            }
            return l;
        });
        WeakReference<Object> packets = handOver(() -> {
            ByteBuffer b = ByteBuffer.allocateDirect(1500);
            try (JniOpusEncoderManager e = JniOpusEncoderManager.create(b)) {
                e.destroy();
            }
            return b;
        });
        WeakReference<Object> audio = handOver(() -> {
            ByteBuffer b = ByteBuffer.allocateDirect(3840);
            try (JniOpusDecoderManager d = JniOpusDecoderManager.create(b)) {
                d.destroy();
            }
            return b;
        });
        // The manager lives on: closeStream alone lets go of what the capture stream held.
        try (JniAudioManager manager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            long input = CyclesMain.defaultDevice(manager, false), output = CyclesMain.defaultDevice(manager, true);
            AtomicLong calls = new AtomicLong();
            WeakReference<Object> captureBuffer = handOver(() -> {
                ByteBuffer b = ByteBuffer.allocateDirect(1920);
                assertNull(manager.openInputStream(input, 48000, 2, JniAudioFormat.SINT16, b, 1920, 480, calls::incrementAndGet));
                return b;
            });
            WeakReference<Object> captureListener = handOver(() -> {
                JniAudioInputListener l = calls::incrementAndGet;
                manager.closeStream();
                assertNull(manager.openInputStream(input, 48000, 2, JniAudioFormat.SINT16,
                        ByteBuffer.allocateDirect(1920), 1920, 480, l));
                return l;
            });
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (calls.get() < 3 && System.nanoTime() < deadline) Thread.sleep(5);
            assertTrue(calls.get() >= 3, "the capture listener was never called");
            manager.closeStream();
            WeakReference<Object> played = handOver(() -> {
                Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = manager.openOutputStream(output, 48000, 2,
                        JniAudioFormat.SINT16, 480, 1920, 0, 8, 0);
                assertTrue(o.isSuccess(), () -> "output open failed: " + o.errorOrNull());
                byte[] pcm = new byte[1920];
                o.result().enqueue(pcm);
                manager.closeStream();
                o.result().close();
                return pcm;
            });
            assertCollected(captureBuffer, "the capture buffer");
            assertCollected(captureListener, "the capture listener");
            assertCollected(played, "an enqueued buffer");
        }
        assertCollected(listener, "the device-change listener");
        assertCollected(packets, "the encoder's packet buffer");
        assertCollected(audio, "the decoder's audio buffer");
    }

    /** Runs {@code use} and keeps only a weak reference to what it handed to the library. */
    static WeakReference<Object> handOver(Supplier<Object> use) {
        return new WeakReference<>(use.get());
    }

    static void assertCollected(WeakReference<Object> ref, String what) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (ref.get() != null && System.nanoTime() < deadline) {
            System.gc();
            Thread.sleep(20);
        }
        assertNull(ref.get(), what + " is still reachable after close");
    }
}
