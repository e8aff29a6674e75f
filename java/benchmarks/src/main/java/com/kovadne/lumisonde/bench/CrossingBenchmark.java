package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.whiteboard.JniMyRecord;
import com.kovadne.lumisonde.whiteboard.JniWhiteboard;
import java.nio.ByteBuffer;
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
 * Cost of one crossing through the bridge (whiteboard echoes) against minimal hand-written JNI
 * functions doing the same copy (in the test-only library, see RawJni).
 */
@State(Scope.Thread)
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.NANOSECONDS)
public class CrossingBenchmark {
    private JniWhiteboard whiteboard;
    private final byte[] array = new byte[960];
    private final ByteBuffer direct = ByteBuffer.allocateDirect(960);
    private final JniMyRecord record = new JniMyRecord(42, "a short label");

    @Setup(Level.Trial)
    public void setUp() {
        whiteboard = JniWhiteboard.create();
        RawJni.load();
    }

    @TearDown(Level.Trial)
    public void tearDown() {
        whiteboard.close();
    }

    @Benchmark
    public byte[] bridgeArray960() {
        return whiteboard.sendAndReceiveArray(array);
    }

    @Benchmark
    public byte[] rawArray960() {
        return RawJni.rawEchoArray(array);
    }

    /** rawArray960 plus the copy that the whiteboard's echo itself makes. */
    @Benchmark
    public byte[] rawArray960WithEchoCopy() {
        return RawJni.rawEchoArrayWithEchoCopy(array);
    }

    @Benchmark
    public ByteBuffer bridgeDataview() {
        return whiteboard.sendAndReceiveDataview(direct);
    }

    @Benchmark
    public ByteBuffer rawDataview() {
        return RawJni.rawEchoDataview(direct);
    }

    @Benchmark
    public JniMyRecord bridgeRecord() {
        return whiteboard.record(record);
    }

    @Benchmark
    public Object rawRecord() {
        return RawJni.rawEchoRecord(record);
    }
}
