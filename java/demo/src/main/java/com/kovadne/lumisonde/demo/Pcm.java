package com.kovadne.lumisonde.demo;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/** 16-bit little-endian audio as the library exchanges it, to and from Java shorts. */
final class Pcm {
    private Pcm() {}

    static short[] toShorts(byte[] bytes) {
        short[] out = new short[bytes.length / 2];
        ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(out);
        return out;
    }

    /** {@code count} samples from {@code from}, zero-padded to {@code padTo}. */
    static byte[] toBytes(short[] samples, int from, int count, int padTo) {
        byte[] out = new byte[2 * Math.max(count, padTo)];
        ByteBuffer.wrap(out).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().put(samples, from, count);
        return out;
    }

    static short clip(double v) {
        return (short) Math.max(Short.MIN_VALUE, Math.min(Short.MAX_VALUE, Math.round(v)));
    }

    static boolean silent(byte[] bytes) {
        for (byte b : bytes) if (b != 0) return false;
        return true;
    }
}
