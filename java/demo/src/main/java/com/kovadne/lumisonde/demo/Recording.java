package com.kovadne.lumisonde.demo;

import java.nio.ByteBuffer;
import java.util.Arrays;

/**
 * Samples appended by one thread into memory set aside up front (no allocation on the audio
 * thread), read after the call. Remembers when each piece came, so that a sample's time is
 * that of its own piece, not an extrapolation from the first one (a stream that starts slowly
 * would shift the whole recording).
 *
 * <p>One writer; readers on other threads see every sample up to {@link #length()}, since the
 * samples and times are written before the volatile length that publishes them.
 */
final class Recording {
    private final short[] samples;
    private final int[] pieceStart;
    private final long[] pieceNs;
    private int pieces;
    private volatile int length;

    Recording(int capacity) {
        samples = new short[capacity];
        pieceStart = new int[capacity / 240 + 16];
        pieceNs = new long[pieceStart.length];
    }

    /** The first {@code frames} samples of a little-endian capture buffer, come now. */
    void append(ByteBuffer buffer, int frames) {
        int at = length;
        int n = Math.min(frames, samples.length - at);
        for (int i = 0; i < n; i++) samples[at + i] = buffer.getShort(2 * i);
        mark(at, System.nanoTime());
        length = at + n;
    }

    void append(byte[] bytes) {
        append(bytes, System.nanoTime());
    }

    /** Little-endian samples that came (or went out) at {@code ns}. */
    void append(byte[] bytes, long ns) {
        int at = length;
        int n = Math.min(bytes.length / 2, samples.length - at);
        for (int i = 0; i < n; i++) samples[at + i] = (short) ((bytes[2 * i] & 0xff) | (bytes[2 * i + 1] << 8));
        mark(at, ns);
        length = at + n;
    }

    private void mark(int at, long ns) {
        if (pieces < pieceStart.length) {
            pieceStart[pieces] = at;
            pieceNs[pieces++] = ns;
        }
    }

    short[] samples() {
        return Arrays.copyOf(samples, length);
    }

    int length() {
        return length;
    }

    long firstNs() {
        return length > 0 ? pieceNs[0] : 0;
    }

    /** When sample {@code index} came: its piece's time plus its place in the piece. After the call only. */
    long timeOf(int index) {
        if (pieces == 0) return 0;
        int lo = 0, hi = pieces - 1;
        while (lo < hi) {
            int m = (lo + hi + 1) >>> 1;
            if (pieceStart[m] <= index) lo = m;
            else hi = m - 1;
        }
        return pieceNs[lo] + (long) ((index - pieceStart[lo]) * 1e9 / Call.RATE);
    }

    /** The sample that came at {@code ns} (the inverse of {@link #timeOf}). After the call only. */
    int indexAt(long ns) {
        if (pieces == 0) return 0;
        int lo = 0, hi = pieces - 1;
        while (lo < hi) {
            int m = (lo + hi + 1) >>> 1;
            if (pieceNs[m] <= ns) lo = m;
            else hi = m - 1;
        }
        return pieceStart[lo] + (int) Math.round((ns - pieceNs[lo]) * 1e-9 * Call.RATE);
    }
}
