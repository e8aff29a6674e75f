package com.kovadne.lumisonde.echo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.snapchat.djinni.NativeObjectManager;
import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

public class JniEchoCancellerTest {
    /** espeak-ng's voice as 48 kHz mono floats in 16-bit scale, at {@code rmsDbfs}. */
    public static float[] speech(String text, String voice, double rmsDbfs) throws IOException, InterruptedException {
        String pipeline = "espeak-ng -v \"$1\" --stdout \"$0\" | sox -t wav - -t raw -r 48000 -c 1 -b 16"
                + " -e signed-integer -L -";
        Process p = new ProcessBuilder("bash", "-o", "pipefail", "-c", pipeline, text, voice).start();
        byte[] pcm;
        try (InputStream out = p.getInputStream()) {
            pcm = out.readAllBytes();
        }
        String err = new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        if (p.waitFor() != 0 || pcm.length == 0) throw new IOException("espeak-ng | sox failed: " + err);
        float[] s = new float[pcm.length / 2];
        double sum = 0;
        for (int i = 0; i < s.length; i++) {
            s[i] = (short) ((pcm[2 * i] & 0xff) | (pcm[2 * i + 1] << 8));
            sum += (double) s[i] * s[i];
        }
        double gain = 32768 * Math.pow(10, rmsDbfs / 20) / Math.sqrt(sum / s.length);
        for (int i = 0; i < s.length; i++) s[i] *= (float) gain;
        return s;
    }

    static float[] loop(float[] x, int n) {
        float[] y = new float[n];
        for (int i = 0; i < n; i++) y[i] = x[i % x.length];
        return y;
    }

    /**
     * A room: the direct sound after {@code delayMs}, reflections every 0.3 to 1.5 ms decaying
     * by 60 dB over 300 ms, the whole carrying -6 dB of the signal's power.
     */
    static float[] room(float[] x, double delayMs) {
        Random random = new Random(7);
        List<int[]> at = new ArrayList<>();
        List<Double> gains = new ArrayList<>();
        int delay = (int) Math.round(delayMs * 48);
        at.add(new int[] {delay});
        gains.add(1.0);
        for (double t = 0.3 + 1.2 * random.nextDouble(); t < 300; t += 0.3 + 1.2 * random.nextDouble()) {
            at.add(new int[] {delay + (int) Math.round(t * 48)});
            gains.add((random.nextBoolean() ? 1 : -1) * 0.45 * Math.pow(10, -3 * t / 300) * (0.5 + 0.5 * random.nextDouble()));
        }
        double energy = 0;
        for (double g : gains) energy += g * g;
        double scale = Math.sqrt(0.25 / energy);
        float[] y = new float[x.length];
        for (int k = 0; k < at.size(); k++) {
            int d = at.get(k)[0];
            float g = (float) (gains.get(k) * scale);
            for (int i = d; i < x.length; i++) y[i] += g * x[i - d];
        }
        return y;
    }

    static byte[] block(float[] x, int from, int samples) {
        byte[] b = new byte[2 * samples];
        for (int i = 0; i < samples; i++) {
            int v = (int) Math.max(-32768, Math.min(32767, Math.round(x[from + i])));
            b[2 * i] = (byte) v;
            b[2 * i + 1] = (byte) (v >> 8);
        }
        return b;
    }

    static double power(float[] x, int from, int to) {
        double s = 0;
        for (int i = from; i < to; i++) s += (double) x[i] * x[i];
        return s / (to - from);
    }

    /** Correlation of ref with out delayed by the best lag up to 20 ms (the canceller may hold a block back). */
    static double alignedCorrelation(float[] ref, float[] out, int from, int to) {
        double best = -1;
        for (int lag = 0; lag <= 960; lag += 2) {
            double ab = 0, aa = 0, bb = 0;
            for (int i = from; i < to && i + lag < out.length; i++) {
                ab += (double) ref[i] * out[i + lag];
                aa += (double) ref[i] * ref[i];
                bb += (double) out[i + lag] * out[i + lag];
            }
            best = Math.max(best, ab / Math.sqrt(aa * bb));
        }
        return best;
    }

    /**
     * Far end alone for 5 s through a 60 ms room, then both ends talk. The echo is at least
     * 30 dB down before the near end starts, the stats say so, and in double talk the output
     * follows the near end: a canceller that takes the near end apart while the far end talks
     * fails that, one that does little the first.
     */
    @Test
    void echoReducedAndNearEndPreservedOnASyntheticPath() throws Exception {
        int n = 10 * 48000;
        float[] far = loop(speech("The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore.",
                "en", -20), n);
        float[] echo = room(far, 60);
        float[] near = new float[n];
        float[] voice = speech("Peter Piper picked a peck of pickled peppers. Every good boy deserves fudge.", "en+f3", -26);
        for (int i = 5 * 48000, j = 0; i < n; i++, j++) near[i] = voice[j % voice.length];
        Random random = new Random(3);
        float[] mic = new float[n];
        for (int i = 0; i < n; i++) mic[i] = echo[i] + near[i] + (float) (random.nextGaussian() * 10);

        float[] out = new float[n];
        try (JniEchoCanceller c = JniEchoCanceller.create(48000, 1)) {
            assertEquals(960, c.getFrameBytes());
            for (int at = 0; at + 480 <= n; at += 480) {
                c.analyzeRender(block(far, at, 480));
                byte[] o = c.processCapture(block(mic, at, 480));
                assertEquals(960, o.length);
                for (int i = 0; i < 480; i++) out[at + i] = (short) ((o[2 * i] & 0xff) | (o[2 * i + 1] << 8));
                if (at == 5 * 48000 - 480) {
                    JniEchoStats stats = c.getStats();
                    assertTrue(stats.getEchoReturnLossEnhancementDb() >= 10, stats.toString());
                }
            }
            // The delay estimate comes after some seconds of echo.
            JniEchoStats stats = c.getStats();
            assertTrue(stats.getDelayMs() > 0 && stats.getDelayMs() < 200, stats.toString());
        }
        double erle = 10 * Math.log10(power(mic, 3 * 48000, 5 * 48000) / power(out, 3 * 48000, 5 * 48000));
        assertTrue(erle >= 30, String.format("echo reduced by %.1f dB", erle));
        double corr = alignedCorrelation(near, out, 6 * 48000, 10 * 48000);
        assertTrue(corr >= 0.85, String.format("near end in double talk: correlation %.3f", corr));
    }

    @ParameterizedTest
    @CsvSource({
        "48000, 1, true, 958, 'render block of 958 bytes, expected 960 (10 ms at 48000 Hz, 1 channel, 16-bit)'",
        "48000, 1, false, 1920, 'capture block of 1920 bytes, expected 960 (10 ms at 48000 Hz, 1 channel, 16-bit)'",
        "16000, 2, true, 960, 'render block of 960 bytes, expected 640 (10 ms at 16000 Hz, 2 channels, 16-bit)'",
        "16000, 2, false, 0, 'capture block of 0 bytes, expected 640 (10 ms at 16000 Hz, 2 channels, 16-bit)'",
    })
    void blocksOfAnotherSizeAreRefusedAndChangeNothing(int rate, int channels, boolean render, int bytes, String error)
            throws Exception {
        try (JniEchoCanceller c = JniEchoCanceller.create(rate, channels);
                JniEchoCanceller fresh = JniEchoCanceller.create(rate, channels)) {
            RuntimeException e = assertThrows(RuntimeException.class,
                    () -> {
                        if (render) c.analyzeRender(new byte[bytes]);
                        else c.processCapture(new byte[bytes]);
                    });
            assertEquals("echo canceller: " + error, e.getMessage());
            Random random = new Random(11);
            for (int f = 0; f < 50; f++) {
                byte[] far = new byte[c.getFrameBytes()], mic = new byte[c.getFrameBytes()];
                random.nextBytes(far);
                random.nextBytes(mic);
                c.analyzeRender(far);
                fresh.analyzeRender(far);
                assertArrayEquals(fresh.processCapture(mic), c.processCapture(mic), "block " + f);
            }
        }
    }

    @ParameterizedTest
    @CsvSource({"44100, 1", "0, 1", "96000, 2", "48000, 0", "16000, 3"})
    void unsupportedFormatsAreRefused(int rate, int channels) {
        RuntimeException e = assertThrows(RuntimeException.class, () -> JniEchoCanceller.create(rate, channels));
        assertTrue(e.getMessage().startsWith("echo canceller: "), e.getMessage());
    }

    @Test
    void closeReleasesAndTheCleanerReleasesDroppedOnes() throws Exception {
        JniEchoCanceller closed = JniEchoCanceller.create(16000, 1);
        closed.close();
        closed.close();
        assertThrows(IllegalStateException.class, () -> closed.processCapture(new byte[320]));
        assertThrows(IllegalStateException.class, () -> closed.analyzeRender(new byte[320]));
        assertThrows(IllegalStateException.class, closed::getStats);

        Class<?> proxy = Class.forName("com.kovadne.lumisonde.echo.JniEchoCanceller$CppProxy");
        long before = NativeObjectManager.releasedCount(proxy);
        List<WeakReference<JniEchoCanceller>> dropped = new ArrayList<>();
        for (int i = 0; i < 200; i++) {
            JniEchoCanceller c = JniEchoCanceller.create(16000, 1);
            c.analyzeRender(new byte[320]);
            c.processCapture(new byte[320]);
            dropped.add(new WeakReference<>(c));
        }
        for (int i = 0; i < 1000 && NativeObjectManager.releasedCount(proxy) - before < 200; i++) {
            System.gc();
            Thread.sleep(10);
        }
        for (WeakReference<JniEchoCanceller> w : dropped) assertNull(w.get(), "a dropped canceller was not collected");
        long released = NativeObjectManager.releasedCount(proxy) - before;
        assertTrue(released >= 200, "the cleaner released " + released + " of 200 cancellers");
    }
}
