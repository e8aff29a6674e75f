package com.kovadne.lumisonde.bench;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;

/**
 * Capture callback timing on JACK at 480 frames (48 kHz stereo FLOAT32): the time from the
 * start of the host's callback to the entry of the Java listener, and what the capture callback
 * itself costs, with that Java listener and with none (a native listener that does nothing).
 * Run by scripts/bench against a JACK server (JACK_DEFAULT_SERVER); one argument: the number of
 * callbacks per run (default 10,000, after 200 of warm-up).
 */
public final class CaptureLatency {
    private static final int WARM_UP = 200;
    private static final int BUFFER_SIZE = 480 * 2 * 4;

    public static void main(String[] args) throws InterruptedException {
        RawJni.load();
        int n = args.length > 0 ? Integer.parseInt(args[0]) : 10_000;
        ByteBuffer buffer = ByteBuffer.allocateDirect(BUFFER_SIZE + 8).order(ByteOrder.nativeOrder());
        long[] latency = new long[WARM_UP + n];
        int[] calls = {0};
        long handle = CaptureTiming.open(buffer, BUFFER_SIZE, () -> {
            long entry = System.nanoTime();
            int i = calls[0]++;
            if (i < latency.length) latency[i] = entry - buffer.getLong(BUFFER_SIZE);
        }, WARM_UP + n);
        long[] withJava = run(handle, WARM_UP + n);
        report("host callback start -> Java listener entry", Arrays.copyOfRange(latency, WARM_UP, latency.length));
        report("capture callback with the Java listener", Arrays.copyOfRange(withJava, WARM_UP, withJava.length));

        handle = CaptureTiming.open(buffer, BUFFER_SIZE, null, WARM_UP + n);
        long[] alone = run(handle, WARM_UP + n);
        report("capture callback, no listener (copy of 3840 bytes)", Arrays.copyOfRange(alone, WARM_UP, alone.length));
    }

    private static long[] run(long handle, int callbacks) throws InterruptedException {
        while (CaptureTiming.count(handle) < callbacks) Thread.sleep(100);
        return CaptureTiming.close(handle);
    }

    private static void report(String what, long[] ns) {
        long[] sorted = ns.clone();
        Arrays.sort(sorted);
        System.out.printf("%-55s n=%d  p50 %.1f us  p99 %.1f us  max %.1f us%n", what, sorted.length,
                sorted[sorted.length / 2] / 1e3, sorted[(int) (sorted.length * 0.99)] / 1e3,
                sorted[sorted.length - 1] / 1e3);
    }
}
