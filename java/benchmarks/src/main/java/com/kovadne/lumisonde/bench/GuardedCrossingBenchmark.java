package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.noise.JniNoiseManager;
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
 * Cost of a crossing that may not overlap other calls on its object (it takes the object for
 * itself) against one that may, both doing next to no native work, with no contention.
 */
@State(Scope.Thread)
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.NANOSECONDS)
public class GuardedCrossingBenchmark {
    private JniNoiseManager noise;

    @Setup(Level.Trial)
    public void setUp() {
        noise = JniNoiseManager.create();
    }

    @TearDown(Level.Trial)
    public void tearDown() {
        noise.close();
    }

    /** Stores one flag natively; one call at a time on the object. */
    @Benchmark
    public void exclusiveCall() {
        noise.disableVoiceDetectionCutoff();
    }

    /** Returns a constant natively; may overlap any call. */
    @Benchmark
    public int sharedCall() {
        return noise.getRequiredSamplesCount();
    }
}
