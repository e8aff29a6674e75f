package com.kovadne.lumisonde.libsamplerate;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.function.IntFunction;

/** Little-endian 16-bit PCM helpers for the resampler tests. */
final class Pcm {
    private Pcm() {}

    static byte[] bytes(short[] samples) {
        ByteBuffer b = ByteBuffer.allocate(samples.length * 2).order(ByteOrder.LITTLE_ENDIAN);
        b.asShortBuffer().put(samples);
        return b.array();
    }

    static short[] samples(byte[] bytes) {
        short[] s = new short[bytes.length / 2];
        ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(s);
        return s;
    }

    /** {@code frames} frames of {@code channels} channels, sample value {@code f(frame)} on every channel. */
    static short[] frames(int frames, int channels, IntFunction<Short> f) {
        short[] s = new short[frames * channels];
        for (int i = 0; i < frames; i++) {
            short v = f.apply(i);
            for (int c = 0; c < channels; c++) s[i * channels + c] = v;
        }
        return s;
    }

    /** A sine of amplitude {@code amplitude} (full scale 1.0), frames {@code first ...} at {@code rate}. */
    static short[] tone(double hz, double amplitude, double rate, long first, int frames, int channels) {
        return frames(frames, channels,
                i -> (short) Math.round(32767 * amplitude * Math.sin(2 * Math.PI * hz * (first + i) / rate)));
    }
}
