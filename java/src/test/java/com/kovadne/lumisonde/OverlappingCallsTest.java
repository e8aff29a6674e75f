package com.kovadne.lumisonde;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.kovadne.lumisonde.libsamplerate.JniResamplerManager;
import com.kovadne.lumisonde.macos.JniAudioDeviceChangeListener;
import com.kovadne.lumisonde.macos.JniMacosAudioDevices;
import com.kovadne.lumisonde.echo.JniEchoCanceller;
import com.kovadne.lumisonde.noise.JniNoiseManager;
import com.kovadne.lumisonde.opus.JniOpusApplication;
import com.kovadne.lumisonde.opus.JniOpusDecoderManager;
import com.kovadne.lumisonde.opus.JniOpusEncoderManager;
import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioDevice;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.kovadne.lumisonde.whiteboard.JniMyRecord;
import com.kovadne.lumisonde.whiteboard.JniWhiteboard;
import com.snapchat.djinni.Outcome;
import java.nio.ByteBuffer;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * One object shared between threads by mistake. Calls on an object whose native state is not
 * safe to share must be refused when they overlap: two callers on one Opus encoder used to
 * abort the process inside libopus.
 */
class OverlappingCallsTest {
    private static final int FRAME = 960; // 20 ms of 48 kHz mono
    private static final byte[] PCM = new byte[2 * FRAME];
    private static byte[] packet;

    /** A codec with the direct buffer it writes into, which must stay reachable beside it. */
    private record Codec<C extends AutoCloseable>(C codec, ByteBuffer buffer) implements AutoCloseable {
        @Override
        public void close() throws Exception {
            codec.close();
        }
    }

    private static Codec<JniOpusEncoderManager> encoder() {
        ByteBuffer out = ByteBuffer.allocateDirect(1500);
        JniOpusEncoderManager enc = JniOpusEncoderManager.create(out);
        assertEquals("", enc.start(48000, 1, JniOpusApplication.VOIP));
        return new Codec<>(enc, out);
    }

    private static Codec<JniOpusDecoderManager> decoder() {
        ByteBuffer out = ByteBuffer.allocateDirect(2 * FRAME);
        JniOpusDecoderManager dec = JniOpusDecoderManager.create(out);
        assertEquals("", dec.start(48000, 1));
        return new Codec<>(dec, out);
    }

    @BeforeAll
    static void makeSignal() throws Exception {
        for (int i = 0; i < FRAME; i++) {
            short s = (short) (8000 * Math.sin(2 * Math.PI * 440 * i / 48000.0) + 800 * Math.sin(i * 1.7));
            PCM[2 * i] = (byte) s;
            PCM[2 * i + 1] = (byte) (s >> 8);
        }
        try (Codec<JniOpusEncoderManager> enc = encoder()) {
            int n = enc.codec().encode(PCM, 0, 1500, FRAME);
            assertTrue(n > 0, "encode: " + n);
            packet = new byte[n];
            enc.buffer().get(0, packet);
        }
    }

    @Test
    @Timeout(120)
    void twoThreadsOnEachSignalProcessingObjectWhileAnotherClosesThem() throws Exception {
        Overlap.run(3000, List.of(
                Overlap.exclusive("noise suppressor", JniNoiseManager::create, nm -> {
                    Outcome<byte[], String> out = nm.processFrame(PCM, 0, FRAME);
                    assertEquals(FRAME, out.result().length);
                }),
                Overlap.exclusive("echo canceller, capture", () -> JniEchoCanceller.create(48000, 2),
                        c -> assertEquals(PCM.length, c.processCapture(PCM).length)),
                Overlap.exclusive("echo canceller, render", () -> JniEchoCanceller.create(48000, 2),
                        c -> c.analyzeRender(PCM)),
                Overlap.exclusive("resampler",
                        () -> JniResamplerManager.create(JniResamplerManager.SRC_SINC_FASTEST, 48000, 16000, 16, 1),
                        r -> {
                            byte[] out = r.process(PCM);
                            assertTrue(out.length % 2 == 0 && out.length <= PCM.length / 2, "got " + out.length);
                        }),
                Overlap.exclusive("Opus encoder", OverlappingCallsTest::encoder, enc -> {
                    int n = enc.codec().encode(PCM, 0, 1500, FRAME);
                    assertTrue(n > 0, "encode: " + n);
                }),
                Overlap.exclusive("Opus decoder", OverlappingCallsTest::decoder,
                        dec -> assertEquals(2 * FRAME, dec.codec().decode(packet, FRAME)))));
    }

    @Test
    @Timeout(120)
    void callsThatMayOverlapAreNeverRefused() throws Exception {
        JniMyRecord record = new JniMyRecord(7, "seven");
        Overlap.run(1000, List.of(
                Overlap.overlapping("noise frame size beside frames", JniNoiseManager::create,
                        nm -> assertTrue(nm.processFrame(PCM, 0, FRAME).isSuccess()),
                        nm -> assertEquals(FRAME / 2, nm.getRequiredSamplesCount())),
                Overlap.overlapping("echo stats beside blocks", () -> JniEchoCanceller.create(48000, 2),
                        c -> assertEquals(PCM.length, c.processCapture(PCM).length),
                        c -> assertTrue(c.getStats().getDelayMs() >= 0 && c.getFrameBytes() == PCM.length)),
                // A call's playback thread renders while its capture thread captures.
                Overlap.overlapping("echo render beside capture", () -> JniEchoCanceller.create(48000, 2),
                        c -> assertEquals(PCM.length, c.processCapture(PCM).length),
                        c -> c.analyzeRender(PCM)),
                Overlap.overlapping("whiteboard", JniWhiteboard::create,
                        wb -> assertEquals(record, wb.record(record)),
                        wb -> assertArrayEquals(PCM, wb.sendAndReceiveArray(PCM)))));
    }

    @Test
    @Timeout(120)
    void audioManagerAndDeviceNotificationsUnderTwoThreads() throws Exception {
        String server = System.getenv("PULSE_SERVER");
        if (server == null || server.isEmpty())
            fail("PULSE_SERVER is not set: run the tests with scripts/test, which starts the test servers");
        JniAudioDeviceChangeListener ignore = new JniAudioDeviceChangeListener() {
            @Override
            public void onListChanged() {}

            @Override
            public void onFormatsChanged() {}
        };
        Overlap.run(2000, List.of(
                // The slow listing goes last: the closer comes a few milliseconds in, and a
                // listing that is under way when it does still completes, so a slow machine
                // (the sanitizer build) still counts calls.
                Overlap.exclusive("audio manager", () -> JniAudioManager.create(JniAudioApiType.LINUX_PULSE), m -> {
                    assertFalse(m.isStreamRunning());
                    m.closeStream();
                    List<JniAudioDevice> devices = m.getDevices();
                    assertFalse(devices.isEmpty(), "the test server's null sink is missing");
                    for (JniAudioDevice d : devices) assertNotEquals(0, d.getId(), d.toString());
                }),
                Overlap.overlapping("device notifications", () -> JniMacosAudioDevices.create(ignore),
                        JniMacosAudioDevices::listenToAudioDeviceListChanges,
                        d -> {
                            d.listenToAudioDeviceFormatChanges();
                            Thread.sleep(2); // each call logs a line per device
                        })));
    }
}
