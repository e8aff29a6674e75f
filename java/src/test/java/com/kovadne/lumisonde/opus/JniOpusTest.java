package com.kovadne.lumisonde.opus;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class JniOpusTest {
    private static final int RATE = 48000;
    private static final int FRAME = 960; // 20 ms
    private static final int FRAME_BYTES = FRAME * 2 * 2; // stereo, 16-bit
    private static final int MAX_PACKET = 1500;
    private static final String BAD_ARG = "-1";
    private static final int BUFFER_TOO_SMALL = -2;
    private static final int INVALID_STATE = -6;

    /** 440 Hz left, 660 Hz right, little-endian 16-bit. */
    private static byte[] tone(int frames) {
        ByteBuffer b = ByteBuffer.allocate(frames * 4).order(ByteOrder.LITTLE_ENDIAN);
        for (int i = 0; i < frames; i++) {
            b.putShort((short) (8000 * Math.sin(2 * Math.PI * 440 * i / RATE)));
            b.putShort((short) (8000 * Math.sin(2 * Math.PI * 660 * i / RATE)));
        }
        return b.array();
    }

    private static byte[] packet(ByteBuffer out, int length) {
        assertTrue(length > 0 && length <= MAX_PACKET, "packet length " + length);
        byte[] p = new byte[length];
        out.get(0, p);
        return p;
    }

    @ParameterizedTest
    @CsvSource({"22050, 2, -1", "48000, 1, ''", "48000, 2, ''", "48000, 3, -1", "16000, 1, ''"})
    void startReportsTheLibopusStatus(int rate, int channels, String status) {
        try (var enc = JniOpusEncoderManager.create(ByteBuffer.allocateDirect(MAX_PACKET));
                var dec = JniOpusDecoderManager.create(ByteBuffer.allocateDirect(FRAME_BYTES))) {
            for (JniOpusApplication app : JniOpusApplication.values()) {
                assertEquals(status, enc.start(rate, channels, app), app.name());
            }
            assertEquals(status, dec.start(rate, channels));
        }
    }

    @Test
    void bitrateIsAppliedOrRejectedByLibopus() {
        try (var enc = JniOpusEncoderManager.create(ByteBuffer.allocateDirect(MAX_PACKET))) {
            assertEquals(String.valueOf(INVALID_STATE), enc.setEncoderBitrate(64000), "no codec yet");
            assertEquals("", enc.start(RATE, 2, JniOpusApplication.VOIP));
            assertEquals("", enc.setEncoderBitrate(64000));
            assertEquals(BAD_ARG, enc.setEncoderBitrate(0));
            assertEquals("", enc.setEncoderBitrate(-1000), "OPUS_AUTO");
        }
    }

    @Test
    void lossSettingsAreAppliedOrRejectedByLibopus() {
        try (var enc = JniOpusEncoderManager.create(ByteBuffer.allocateDirect(MAX_PACKET))) {
            String noCodec = String.valueOf(INVALID_STATE);
            assertEquals(noCodec, enc.setInbandFec(true), "no codec yet");
            assertEquals(noCodec, enc.setPacketLossPercentage(10), "no codec yet");
            assertEquals(noCodec, enc.setDtx(true), "no codec yet");
            assertEquals("", enc.start(16000, 1, JniOpusApplication.VOIP));
            assertEquals("", enc.setInbandFec(true));
            assertEquals("", enc.setDtx(false));
            for (int p : new int[] {0, 10, 100}) assertEquals("", enc.setPacketLossPercentage(p), "loss " + p);
            for (int p : new int[] {-1, 101}) assertEquals(BAD_ARG, enc.setPacketLossPercentage(p), "loss " + p);
        }
    }

    // A speech packet lost on the way comes back from the redundancy in the one after it, and
    // closer to what was said than the decoder's concealment of the gap.
    @Test
    void aLostSpeechPacketIsRecoveredFromTheNextOne() throws Exception {
        int rate = 16000, frame = 320, frameBytes = frame * 2;
        byte[] speech = Speech.say("Seven silver swans swam south.", rate, 1);
        int frames = speech.length / frameBytes;
        ByteBuffer packets = ByteBuffer.allocateDirect(MAX_PACKET);
        ByteBuffer fecAudio = ByteBuffer.allocateDirect(frameBytes).order(ByteOrder.LITTLE_ENDIAN);
        ByteBuffer plcAudio = ByteBuffer.allocateDirect(frameBytes).order(ByteOrder.LITTLE_ENDIAN);
        try (var enc = JniOpusEncoderManager.create(packets);
                var withFec = JniOpusDecoderManager.create(fecAudio);
                var concealing = JniOpusDecoderManager.create(plcAudio)) {
            assertEquals("", enc.start(rate, 1, JniOpusApplication.VOIP));
            assertEquals("", enc.setEncoderBitrate(24000));
            assertEquals("", enc.setInbandFec(true));
            assertEquals("", enc.setPacketLossPercentage(20));
            assertEquals("", withFec.start(rate, 1));
            assertEquals("", concealing.start(rate, 1));
            byte[][] p = new byte[frames][];
            for (int f = 0; f < frames; f++) p[f] = packet(packets, enc.encode(speech, f * frameBytes, MAX_PACKET, frame));

            // Every fourth packet of the loudest stretch is lost; each loss is scored against the
            // input, shifted by the codec's 6.5 ms (104 samples at 16 kHz).
            short[] in = Speech.samples(speech);
            double fecError = 0, plcError = 0, signal = 0;
            int lost = 0;
            for (int f = 0; f + 1 < frames; f++) {
                boolean drop = f > 10 && f % 4 == 0 && energy(in, f * frame, frame) > 1e5 * frame;
                if (!drop) {
                    assertEquals(frameBytes, withFec.decode(p[f], frame));
                    assertEquals(frameBytes, concealing.decode(p[f], frame));
                    continue;
                }
                assertEquals(frameBytes, withFec.decodeFec(p[f + 1], frame));
                assertEquals(frameBytes, concealing.decode(new byte[0], frame));
                for (int i = 0; i < frame; i++) {
                    double x = in[f * frame + i - 104];
                    fecError += Math.pow(fecAudio.getShort(2 * i) - x, 2);
                    plcError += Math.pow(plcAudio.getShort(2 * i) - x, 2);
                    signal += x * x;
                }
                lost++;
            }
            assertTrue(lost >= 5, "losses in the speech: " + lost);
            double fecSnr = 10 * Math.log10(signal / fecError), plcSnr = 10 * Math.log10(signal / plcError);
            assertTrue(fecSnr > plcSnr + 3, "recovered " + fecSnr + " dB SNR, concealed " + plcSnr + " dB");

        }
        try (var none = JniOpusDecoderManager.create(fecAudio)) {
            assertEquals(INVALID_STATE, none.decodeFec(new byte[] {1, 2, 3}, frame), "no codec yet");
        }
    }

    private static double energy(short[] x, int from, int n) {
        double e = 0;
        for (int i = from; i < from + n && i < x.length; i++) e += (double) x[i] * x[i];
        return e;
    }

    @Test
    void frameRoundTripThroughTheDirectBuffers() {
        ByteBuffer packets = ByteBuffer.allocateDirect(MAX_PACKET);
        ByteBuffer audio = ByteBuffer.allocateDirect(FRAME_BYTES).order(ByteOrder.LITTLE_ENDIAN);
        try (var enc = JniOpusEncoderManager.create(packets); var dec = JniOpusDecoderManager.create(audio)) {
            assertEquals("", enc.start(RATE, 2, JniOpusApplication.VOIP));
            assertEquals("", enc.setEncoderBitrate(64000));
            assertEquals("", dec.start(RATE, 2));
            byte[] pcm = tone(3 * FRAME);

            byte[] first = packet(packets, enc.encode(pcm, 0, MAX_PACKET, FRAME));
            assertEquals(FRAME_BYTES, dec.decode(first, FRAME));
            enc.stop();
            dec.stop();
            // After stop both codecs go on with the stream.
            byte[] second = packet(packets, enc.encode(pcm, FRAME_BYTES, MAX_PACKET, FRAME));
            assertEquals(FRAME_BYTES, dec.decode(second, FRAME));
            assertEquals(FRAME_BYTES, dec.decode(new byte[0], FRAME), "a lost packet is concealed");

            int small = enc.encode(pcm, 2 * FRAME_BYTES, 20, FRAME);
            assertTrue(small > 0 && small <= 20, "packet within maxPacketBytes: " + small);

            enc.destroy();
            enc.destroy();
            dec.destroy();
            dec.destroy();
            assertEquals(INVALID_STATE, enc.encode(pcm, 0, MAX_PACKET, FRAME));
            assertEquals(INVALID_STATE, dec.decode(first, FRAME));
            assertEquals("", dec.start(RATE, 2), "a new codec in the same instance");
            assertEquals(FRAME_BYTES, dec.decode(first, FRAME));
        }
    }

    @Test
    void sizesOutsideTheBuffersAreRefused() {
        ByteBuffer packets = ByteBuffer.allocateDirect(100);
        ByteBuffer audio = ByteBuffer.allocateDirect(FRAME_BYTES - 2);
        try (var enc = JniOpusEncoderManager.create(packets); var dec = JniOpusDecoderManager.create(audio)) {
            assertEquals(INVALID_STATE, dec.decode(new byte[] {1, 2, 3}, FRAME), "no codec yet");
            assertEquals(INVALID_STATE, enc.encode(tone(FRAME), 0, 100, FRAME), "no codec yet");
            assertEquals("", enc.start(RATE, 2, JniOpusApplication.VOIP));
            assertEquals("", dec.start(RATE, 2));
            byte[] pcm = tone(FRAME);
            int[][] encodeCases = { // offset, maxPacketBytes
                {-2, 100}, {2, 100}, {FRAME_BYTES, 100}, {Integer.MAX_VALUE, 100}, {0, 101}, {0, Integer.MAX_VALUE},
            };
            for (int[] c : encodeCases) {
                assertEquals(-1, enc.encode(pcm, c[0], c[1], FRAME), Arrays.toString(c));
            }
            byte[] p = packet(packets, enc.encode(pcm, 0, 100, FRAME));
            assertEquals(BUFFER_TOO_SMALL, dec.decode(p, FRAME), "view 2 bytes short of a frame");
            assertEquals(BUFFER_TOO_SMALL, dec.decode(new byte[0], FRAME));
            assertEquals(-1, dec.decode(p, -FRAME));
        }
    }

    @Test
    void aClosedProxyIsNeverHandedOutForANewObject() {
        // Closing frees the native object while its proxy is still reachable; the next create
        // often gets the same address and once received that closed proxy.
        ByteBuffer out = ByteBuffer.allocateDirect(MAX_PACKET);
        JniOpusEncoderManager previous = null;
        for (int i = 0; i < 50; i++) {
            JniOpusEncoderManager enc = JniOpusEncoderManager.create(out);
            assertTrue(enc != previous, "a new proxy for each create");
            assertEquals("", enc.start(RATE, 2, JniOpusApplication.VOIP), "create " + i);
            enc.close();
            previous = enc;
        }
    }

    @Test
    void createRefusesAHeapBuffer() {
        for (Runnable create : new Runnable[] {
            () -> JniOpusEncoderManager.create(ByteBuffer.allocate(64)),
            () -> JniOpusDecoderManager.create(ByteBuffer.allocate(64)),
        }) {
            RuntimeException e = assertThrows(RuntimeException.class, create::run);
            assertTrue(e.getMessage().contains("ByteBuffer is not allocated with allocateDirect()"), e.getMessage());
        }
    }

    // Fault: a read-only view was accepted as the output buffer and the codec wrote through it.
    @Test
    void createRefusesAReadOnlyBufferAndAcceptsTheWritableOneBehindIt() {
        ByteBuffer writable = ByteBuffer.allocateDirect(FRAME_BYTES);
        ByteBuffer readOnly = writable.asReadOnlyBuffer();
        for (Runnable create : new Runnable[] {
            () -> JniOpusEncoderManager.create(readOnly),
            () -> JniOpusDecoderManager.create(readOnly),
        }) {
            RuntimeException e = assertThrows(RuntimeException.class, create::run);
            assertEquals("ByteBuffer is read-only; the library writes into it", e.getMessage());
        }
        try (var enc = JniOpusEncoderManager.create(writable); var dec = JniOpusDecoderManager.create(writable)) {
            assertEquals("", enc.start(RATE, 2, JniOpusApplication.VOIP));
            assertTrue(enc.encode(tone(FRAME), 0, MAX_PACKET, FRAME) > 0);
            assertEquals("", dec.start(RATE, 2));
            assertEquals(FRAME_BYTES, dec.decode(new byte[0], FRAME));
            dec.destroy();
            enc.destroy();
        }
    }

    @Test
    void speechComesBackAfterTheCodecDelay() throws Exception {
        byte[] speech = Speech.say("The quick brown fox jumps over the lazy dog.", RATE, 2);
        int frames = speech.length / FRAME_BYTES;
        assertTrue(frames >= 50, "at least a second of speech, got " + frames + " frames");

        ByteBuffer packets = ByteBuffer.allocateDirect(MAX_PACKET);
        ByteBuffer audio = ByteBuffer.allocateDirect(FRAME_BYTES);
        ByteArrayOutputStream decoded = new ByteArrayOutputStream();
        int packetBytes = 0;
        try (var enc = JniOpusEncoderManager.create(packets); var dec = JniOpusDecoderManager.create(audio)) {
            assertEquals("", enc.start(RATE, 2, JniOpusApplication.VOIP));
            assertEquals("", enc.setEncoderBitrate(64000));
            assertEquals("", dec.start(RATE, 2));
            byte[] out = new byte[FRAME_BYTES];
            for (int f = 0; f < frames; f++) {
                byte[] p = packet(packets, enc.encode(speech, f * FRAME_BYTES, MAX_PACKET, FRAME));
                packetBytes += p.length;
                assertEquals(FRAME_BYTES, dec.decode(p, FRAME));
                audio.get(0, out);
                decoded.writeBytes(out);
            }
        }
        double kbps = packetBytes * 8.0 / (frames * 0.020) / 1000;
        assertTrue(kbps > 40 && kbps < 90, "about 64 kbit/s, got " + kbps);

        short[] in = Speech.samples(Arrays.copyOf(speech, frames * FRAME_BYTES));
        short[] back = Speech.samples(decoded.toByteArray());
        int bestLag = -1;
        double best = -1;
        for (int lag = 0; lag <= FRAME; lag++) {
            double c = correlation(in, back, lag);
            if (c > best) {
                best = c;
                bestLag = lag;
            }
        }
        // libopus delays its output by the encoder's look-ahead: 6.5 ms (312 samples) at 48 kHz.
        assertEquals(312, bestLag, "codec delay in samples per channel");
        assertTrue(best > 0.9, "correlation after the codec delay: " + best);
        assertTrue(correlation(in, back, 0) < best - 0.1, "without the delay the signals differ");
    }

    @Test
    void codecKeepsItsOutputBufferAliveWhenTheApplicationDropsIt() throws Exception {
        // The codec writes into the buffer for its whole life; a buffer the application dropped
        // must not be collected (and its memory freed) under it.
        ByteBuffer encOut = ByteBuffer.allocateDirect(MAX_PACKET);
        ByteBuffer decOut = ByteBuffer.allocateDirect(FRAME_BYTES);
        var encRef = new java.lang.ref.WeakReference<>(encOut);
        var decRef = new java.lang.ref.WeakReference<>(decOut);
        try (var enc = JniOpusEncoderManager.create(encOut);
                var dec = JniOpusDecoderManager.create(decOut)) {
            encOut = null;
            decOut = null;
            for (int i = 0; i < 5; i++) {
                System.gc();
                Thread.sleep(10);
            }
            assertTrue(encRef.get() != null && decRef.get() != null, "output buffers collected while in use");
            assertEquals("", enc.start(RATE, 2, JniOpusApplication.VOIP));
            assertEquals("", dec.start(RATE, 2));
            int length = enc.encode(new byte[FRAME_BYTES], 0, MAX_PACKET, FRAME);
            assertTrue(length > 0);
            byte[] p = new byte[length];
            encRef.get().get(0, p);
            assertEquals(FRAME_BYTES, dec.decode(p, FRAME));
        }
    }

    /** Normalised correlation of both channels of {@code a} with {@code b} delayed by {@code lag} frames. */
    private static double correlation(short[] a, short[] b, int lag) {
        double ab = 0, aa = 0, bb = 0;
        for (int i = 0; i + 2 * lag < b.length && i < a.length; i++) {
            double x = a[i], y = b[i + 2 * lag];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        return ab / Math.sqrt(aa * bb);
    }
}
