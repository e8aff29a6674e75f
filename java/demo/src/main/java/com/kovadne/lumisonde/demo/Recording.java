package com.kovadne.lumisonde.demo;

import java.nio.ByteBuffer;
import java.util.Arrays;

/**
 * Samples appended by one audio thread into memory set aside up front (no allocation on the
 * capture thread), read after the call. Remembers when its first sample came.
 */
final class Recording {
    private final short[] samples;
    private volatile int length;
    private volatile long firstNs;

    Recording(int capacity) {
        samples = new short[capacity];
    }

    /** The first {@code frames} samples of a little-endian capture buffer. */
    void append(ByteBuffer buffer, int frames) {
        if (length == 0) firstNs = System.nanoTime();
        int n = Math.min(frames, samples.length - length);
        for (int i = 0; i < n; i++) samples[length + i] = buffer.getShort(2 * i);
        length += n;
    }

    void append(byte[] bytes) {
        if (length == 0) firstNs = System.nanoTime();
        int n = Math.min(bytes.length / 2, samples.length - length);
        for (int i = 0; i < n; i++) samples[length + i] = (short) ((bytes[2 * i] & 0xff) | (bytes[2 * i + 1] << 8));
        length += n;
    }

    short[] samples() {
        return Arrays.copyOf(samples, length);
    }

    int length() {
        return length;
    }

    long firstNs() {
        return firstNs;
    }
}
