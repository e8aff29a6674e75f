package com.kovadne.lumisonde.noise;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kovadne.lumisonde.opus.Speech;
import com.snapchat.djinni.Outcome;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class JniNoiseManagerTest {
    private static final int SAMPLES = 480;
    private static final int BYTES = 2 * SAMPLES;

    /** A frame of white noise plus a tone, 16-bit little-endian. */
    private static byte[] frame(long seed) {
        Random random = new Random(seed);
        ByteBuffer b = ByteBuffer.allocate(BYTES).order(ByteOrder.LITTLE_ENDIAN);
        for (int i = 0; i < SAMPLES; i++) {
            b.putShort((short) (random.nextGaussian() * 3000 + 5000 * Math.sin(i * 0.07)));
        }
        return b.array();
    }

    private static boolean allZero(byte[] bytes) {
        for (byte x : bytes) if (x != 0) return false;
        return true;
    }

    @Test
    void framesAre480SamplesAndNeverSilencedWithoutTheCutoff() {
        try (JniNoiseManager nm = JniNoiseManager.create()) {
            assertEquals(SAMPLES, nm.getRequiredSamplesCount());
            for (int f = 0; f < 5; f++) {
                byte[] out = nm.processFrame(frame(f), 0, BYTES).result();
                assertEquals(BYTES, out.length);
                assertFalse(allZero(out), "no cutoff: never forced silence");
            }
        }
    }

    /**
     * Real speech in white noise at 0 dB SNR comes out several dB closer to the clean speech.
     * The suppressor delays its output by a fixed number of samples, found as the best lag
     * within two frames.
     */
    @Test
    void speechInWhiteNoiseComesOutCleaner() throws Exception {
        short[] clean = Speech.samples(Speech.say(
                "The quick brown fox jumps over the lazy dog. Noise suppression keeps the voice.", 48000, 1));
        double rms = 0;
        for (short s : clean) rms += (double) s * s;
        rms = Math.sqrt(rms / clean.length);
        Random random = new Random(42);
        short[] noisy = new short[clean.length];
        for (int i = 0; i < clean.length; i++) {
            noisy[i] = (short) Math.max(-32768, Math.min(32767, Math.round(clean[i] + random.nextGaussian() * rms)));
        }

        int frames = noisy.length / SAMPLES;
        short[] out = new short[frames * SAMPLES];
        try (JniNoiseManager nm = JniNoiseManager.create()) {
            ByteBuffer in = ByteBuffer.allocate(BYTES).order(ByteOrder.LITTLE_ENDIAN);
            for (int f = 0; f < frames; f++) {
                in.clear();
                for (int i = 0; i < SAMPLES; i++) in.putShort(noisy[f * SAMPLES + i]);
                byte[] denoised = nm.processFrame(in.array(), 0, BYTES).result();
                ByteBuffer.wrap(denoised).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(out, f * SAMPLES, SAMPLES);
            }
        }
        int from = 10 * SAMPLES; // the first frames fade in
        int to = out.length - 2 * SAMPLES;
        double before = snrDb(clean, noisy, 0, from, to);
        double after = Double.NEGATIVE_INFINITY;
        for (int lag = 0; lag <= 2 * SAMPLES; lag++) after = Math.max(after, snrDb(clean, out, lag, from, to));
        assertEquals(0.0, before, 0.5, "input SNR");
        assertTrue(after - before >= 5.0, String.format("SNR %.2f dB in, %.2f dB out", before, after));
    }

    /** SNR in dB of {@code x} against {@code clean}, comparing x[i + lag] with clean[i] over [from, to). */
    private static double snrDb(short[] clean, short[] x, int lag, int from, int to) {
        double signal = 0, error = 0;
        for (int i = from; i < to && i + lag < x.length; i++) {
            signal += (double) clean[i] * clean[i];
            double e = x[i + lag] - clean[i];
            error += e * e;
        }
        return 10 * Math.log10(signal / error);
    }

    @ParameterizedTest
    @CsvSource({
        "958, 0, 958, size 958 != 960",
        "962, 0, 962, size 962 != 960",
        "960, -1, 960, offset -1 < 0",
        "960, 2, 960, offset 2 + size 960 > 960",
        "960, 2147483647, 960, offset 2147483647 + size 960 > 960",
        "100, 0, 960, offset 0 + size 960 > 100",
    })
    void badSizesAndRangesAreErrorsAndLeaveTheInstanceWorking(int arrayLength, int offset, int size, String error) {
        try (JniNoiseManager nm = JniNoiseManager.create(); JniNoiseManager fresh = JniNoiseManager.create()) {
            Outcome<byte[], String> bad = nm.processFrame(new byte[arrayLength], offset, size);
            assertFalse(bad.isSuccess());
            assertEquals(error, bad.errorOrNull());
            // The failed call changed nothing: the next frame comes out as from a fresh instance.
            byte[] in = frame(9);
            assertArrayEquals(fresh.processFrame(in, 0, BYTES).result(), nm.processFrame(in, 0, BYTES).result());
        }
    }

    @Test
    void offsetSelectsTheFrameInsideALargerArray() {
        try (JniNoiseManager atOffset = JniNoiseManager.create(); JniNoiseManager atZero = JniNoiseManager.create()) {
            for (int f = 0; f < 3; f++) {
                byte[] in = frame(20 + f);
                byte[] big = new byte[BYTES + 37];
                Arrays.fill(big, (byte) 0x7f);
                System.arraycopy(in, 0, big, 37, BYTES);
                byte[] out = atOffset.processFrame(big, 37, BYTES).result();
                assertEquals(BYTES, out.length);
                assertArrayEquals(atZero.processFrame(in, 0, BYTES).result(), out);
            }
        }
    }

    @Test
    void inputMixOneReturnsTheInputAndKeepsBlendingAfterDisable() {
        try (JniNoiseManager nm = JniNoiseManager.create()) {
            // Threshold 0: every frame is voice, so nothing is silenced while the cutoff is on.
            nm.enableVoiceDetectionCutoff(500, 0.0f, 1.0f);
            byte[] in = frame(30);
            assertArrayEquals(in, nm.processFrame(in, 0, BYTES).result());
            nm.disableVoiceDetectionCutoff();
            in = frame(31);
            assertArrayEquals(in, nm.processFrame(in, 0, BYTES).result(), "the blend survives a disable");
        }
    }

    @Test
    void cutoffSilencesAFirstNonVoiceFrameAndDisableEndsIt() {
        try (JniNoiseManager nm = JniNoiseManager.create()) {
            // A threshold above any probability: no frame is voice, and the monotonic clock is
            // far past the 500 ms hold since its time 0.
            nm.enableVoiceDetectionCutoff(500, 1.5f, 0.5f);
            byte[] out = nm.processFrame(frame(40), 0, BYTES).result();
            assertArrayEquals(new byte[BYTES], out);
            nm.disableVoiceDetectionCutoff();
            byte[] in = frame(41);
            out = nm.processFrame(in, 0, BYTES).result();
            assertFalse(allZero(out));
            assertNotEquals(Arrays.toString(in), Arrays.toString(out), "half-blended, not the raw input");
        }
    }

    @Test
    void aClosedInstanceRefusesCalls() {
        JniNoiseManager nm = JniNoiseManager.create();
        nm.close();
        assertThrows(IllegalStateException.class, () -> nm.processFrame(frame(1), 0, BYTES));
    }
}
