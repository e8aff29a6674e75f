package com.kovadne.lumisonde.demo;

import java.util.Random;

/** Synthetic recordings for the report's tests: noise shaped like speech, and pieces that came at known times. */
final class Signals {
    static final int RATE = Call.RATE;
    static final long MS = 1_000_000L;

    private Signals() {}

    /**
     * {@code seconds} of noise in syllables (150 to 300 ms of sound, 50 to 200 ms of silence),
     * low-passed as voiced speech is: a lag 6 samples off still looks much alike, as the
     * alignments' coarse searches (every 12 samples) need.
     */
    static short[] speech(double seconds, long seed) {
        Random random = new Random(seed);
        short[] out = new short[(int) Math.round(seconds * RATE)];
        double y = 0;
        for (int at = 0; at < out.length; ) {
            int on = RATE * (150 + random.nextInt(150)) / 1000, off = RATE * (50 + random.nextInt(150)) / 1000;
            for (int i = 0; i < on && at < out.length; i++, at++) {
                y = 0.92 * y + random.nextGaussian() * 1200;
                out[at] = Pcm.clip(y);
            }
            at += off;
        }
        return out;
    }

    /** White noise of {@code sigma}. */
    static short[] noise(int samples, double sigma, long seed) {
        Random random = new Random(seed);
        short[] out = new short[samples];
        for (int i = 0; i < samples; i++) out[i] = Pcm.clip(random.nextGaussian() * sigma);
        return out;
    }

    /** {@code length} samples: {@code x} starting at {@code delay} (zeros before it), plus white noise of {@code sigma}. */
    static short[] delayed(short[] x, int delay, int length, double sigma, long seed) {
        Random random = new Random(seed);
        short[] out = new short[length];
        for (int i = 0; i < length; i++) {
            int j = i - delay;
            out[i] = Pcm.clip((j >= 0 && j < x.length ? x[j] : 0) + (sigma > 0 ? random.nextGaussian() * sigma : 0));
        }
        return out;
    }

    /** A recording of {@code samples} whose pieces of {@code piece} samples came one after the other from {@code startNs}. */
    static Recording recording(short[] samples, int piece, long startNs) {
        Recording r = new Recording(samples.length + piece);
        byte[] bytes = new byte[2 * piece];
        for (int at = 0; at < samples.length; at += piece) {
            int n = Math.min(piece, samples.length - at);
            byte[] b = n == piece ? bytes : new byte[2 * n];
            for (int i = 0; i < n; i++) {
                b[2 * i] = (byte) samples[at + i];
                b[2 * i + 1] = (byte) (samples[at + i] >> 8);
            }
            r.append(b, startNs + at * 1_000_000_000L / RATE);
        }
        return r;
    }
}
