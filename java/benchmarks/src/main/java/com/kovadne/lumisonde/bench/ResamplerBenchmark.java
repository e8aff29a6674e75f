package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.libsamplerate.JniResamplerManager;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.concurrent.TimeUnit;
import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;
import org.openjdk.jmh.annotations.Param;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;
import org.openjdk.jmh.annotations.TearDown;

/**
 * One 10 ms stereo chunk of a 1 kHz tone through {@code process} (JNI), per converter type; the
 * native benchmark bench_resampler runs the same chunks through libsamplerate directly.
 */
@State(Scope.Thread)
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.MICROSECONDS)
public class ResamplerBenchmark {
    static final int CHANNELS = 2;

    @Param({"0", "1", "2", "3", "4"})
    int converterType;

    @Param({"48000-16000", "44100-48000"})
    String conversion;

    private JniResamplerManager resampler;
    private byte[] chunk;

    @Setup
    public void setUp() {
        String[] rates = conversion.split("-");
        double in = Double.parseDouble(rates[0]);
        double out = Double.parseDouble(rates[1]);
        resampler = JniResamplerManager.create(converterType, in, out, 16, CHANNELS);
        int frames = (int) (in / 100);
        ByteBuffer b = ByteBuffer.allocate(frames * 2 * CHANNELS).order(ByteOrder.LITTLE_ENDIAN);
        for (int i = 0; i < frames; i++) {
            short v = (short) Math.round(16383 * Math.sin(2 * Math.PI * 1000 * i / in));
            for (int c = 0; c < CHANNELS; c++) b.putShort(v);
        }
        chunk = b.array();
    }

    @TearDown
    public void tearDown() {
        resampler.destroy();
        resampler.close();
    }

    @Benchmark
    public byte[] process() {
        return resampler.process(chunk);
    }
}
