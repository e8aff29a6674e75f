package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.noise.JniNoiseManager;
import com.snapchat.djinni.Outcome;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.concurrent.TimeUnit;
import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Level;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;
import org.openjdk.jmh.annotations.Param;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;
import org.openjdk.jmh.annotations.TearDown;

/**
 * One 10 ms frame through {@code processFrame} over JNI. native/bench/noise.cpp times the same
 * call on the same frames directly in C++; the difference is the bridge's cost. Real-time
 * factor = the time per frame / 10 ms.
 */
@State(Scope.Thread)
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.MICROSECONDS)
public class NoiseBenchmark {
    private static final int FRAMES = 100;

    @Param({"false", "true"})
    boolean cutoff;

    private JniNoiseManager noise;
    private byte[][] frames;
    private int next;

    /** The frames of native/bench/noise.cpp: a triangle wave plus xorshift noise. */
    static byte[][] makeFrames(int samplesPerFrame) {
        byte[][] frames = new byte[FRAMES][];
        int x = 0x12345678;
        int n = 0;
        for (int f = 0; f < FRAMES; f++) {
            ByteBuffer b = ByteBuffer.allocate(2 * samplesPerFrame).order(ByteOrder.LITTLE_ENDIAN);
            for (int i = 0; i < samplesPerFrame; i++) {
                x ^= x << 13;
                x ^= x >>> 17;
                x ^= x << 5;
                int phase = n++ % 200;
                int triangle = (phase < 100 ? phase : 200 - phase) * 160 - 8000;
                b.putShort((short) (triangle + Integer.remainderUnsigned(x, 4001) - 2000));
            }
            frames[f] = b.array();
        }
        return frames;
    }

    @Setup(Level.Trial)
    public void setUp() {
        noise = JniNoiseManager.create();
        if (cutoff) noise.enableVoiceDetectionCutoff(500, 0.95f, 0.25f);
        frames = makeFrames(noise.getRequiredSamplesCount());
    }

    @TearDown(Level.Trial)
    public void tearDown() {
        noise.close();
    }

    @Benchmark
    public Outcome<byte[], String> processFrame() {
        byte[] frame = frames[next];
        next = (next + 1) % FRAMES;
        return noise.processFrame(frame, 0, frame.length);
    }
}
