package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.echo.JniEchoCanceller;
import java.io.IOException;
import java.io.InputStream;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Level;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;
import org.openjdk.jmh.annotations.TearDown;

/**
 * One 10 ms block at 48 kHz mono through the echo canceller over JNI: {@code analyzeRender} of
 * the far end's block, then {@code processCapture} of the microphone's. native/bench/echo.cpp
 * makes the same blocks, bit for bit (the same speech, sox in its repeatable mode so that its
 * dither is seeded, through the same room built by the same arithmetic, StrictMath for the
 * powers), and times the same calls from C++.
 */
@State(Scope.Thread)
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.MICROSECONDS)
public class EchoBenchmark {
    static final int RATE = 48000, BLOCK = 480;
    static final String FAR_TEXT = "The quick brown fox jumps over the lazy dog. A call on laptop speakers must not"
            + " send the far end its own voice. She sells sea shells by the sea shore, and the shells she sells are"
            + " surely sea shells.";

    private JniEchoCanceller canceller;
    private byte[][] far, mic;
    private int next;

    @Setup(Level.Trial)
    public void setUp() throws Exception {
        float[][] scene = scene(8 * RATE, 60.0);
        int blocks = scene[0].length / BLOCK;
        far = new byte[blocks][];
        mic = new byte[blocks][];
        for (int b = 0; b < blocks; b++) {
            far[b] = pcm(scene[0], b * BLOCK, BLOCK);
            mic[b] = pcm(scene[1], b * BLOCK, BLOCK);
        }
        canceller = JniEchoCanceller.create(RATE, 1);
    }

    @TearDown(Level.Trial)
    public void tearDown() {
        canceller.close();
    }

    @Benchmark
    public byte[] block() {
        int i = next;
        next = (next + 1) % far.length;
        canceller.analyzeRender(far[i]);
        return canceller.processCapture(mic[i]);
    }

    // --- the synthetic echo path of native/tests/echo/EchoScene.hpp (single talk) ---------------

    private static int seed;

    private static int xorshift() {
        seed ^= seed << 13;
        seed ^= seed >>> 17;
        seed ^= seed << 5;
        return seed;
    }

    private static float uniform() {
        return (float) (xorshift() >>> 8) / 16777216.0f;
    }

    /** {far end, microphone}: speech at -20 dBFS, its echo through a room of {@code delayMs}, noise at -70 dBFS. */
    static float[][] scene(int n, double delayMs) throws IOException, InterruptedException {
        float[] voice = speech();
        float[] far = new float[n];
        for (int i = 0; i < n; i++) far[i] = voice[i % voice.length];

        seed = 0x9e3779b9;
        List<Integer> at = new ArrayList<>();
        List<Float> gains = new ArrayList<>();
        int delay = (int) Math.round(delayMs * RATE / 1000.0);
        at.add(delay);
        gains.add(1.0f);
        for (double t = 0.3 + 1.2 * uniform(); t < 300.0; t += 0.3 + 1.2 * uniform()) {
            double envelope = StrictMath.pow(10.0, -3.0 * t / 300.0);
            float sign = (xorshift() & 1) != 0 ? 1.0f : -1.0f;
            float a = (float) (0.45 * envelope * (0.5 + 0.5 * uniform()));
            at.add(delay + (int) Math.round(t * RATE / 1000.0));
            gains.add(sign * a);
        }
        double energy = 0;
        for (float g : gains) energy += (double) g * g;
        double scale = Math.sqrt(StrictMath.pow(10.0, -6.0 / 10.0) / energy);
        float[] mic = new float[n];
        for (int k = 0; k < at.size(); k++) {
            int d = at.get(k);
            float g = (float) (gains.get(k) * scale);
            for (int i = d; i < n; i++) mic[i] += g * far[i - d];
        }
        seed = 0x2545f491;
        float a = (float) (32768.0 * StrictMath.pow(10.0, -70.0 / 20.0) * Math.sqrt(3.0));
        for (int i = 0; i < n; i++) mic[i] = mic[i] + 0.0f + a * (2.0f * uniform() - 1.0f);
        return new float[][] {far, mic};
    }

    private static float[] speech() throws IOException, InterruptedException {
        Process p = new ProcessBuilder("bash", "-o", "pipefail", "-c",
                "espeak-ng -v 'en' --stdout '" + FAR_TEXT + "' | "
                        + "sox -R -t wav - -t raw -r 48000 -c 1 -b 16 -e signed-integer -L -")
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        byte[] pcm;
        try (InputStream in = p.getInputStream()) {
            pcm = in.readAllBytes();
        }
        if (p.waitFor() != 0 || pcm.length < 2 * RATE) throw new IOException("espeak-ng | sox failed");
        float[] v = new float[pcm.length / 2];
        double sum = 0;
        for (int i = 0; i < v.length; i++) {
            v[i] = (short) ((pcm[2 * i] & 0xff) | (pcm[2 * i + 1] << 8));
            sum += (double) v[i] * v[i];
        }
        double gain = 32768.0 * StrictMath.pow(10.0, -20.0 / 20.0) / Math.sqrt(sum / v.length);
        for (int i = 0; i < v.length; i++) v[i] = (float) (v[i] * gain);
        return v;
    }

    private static byte[] pcm(float[] x, int from, int n) {
        byte[] b = new byte[2 * n];
        for (int i = 0; i < n; i++) {
            int v = (int) Math.max(-32768.0, Math.min(32767.0, Math.rint(x[from + i])));
            b[2 * i] = (byte) v;
            b[2 * i + 1] = (byte) (v >> 8);
        }
        return b;
    }
}
