package com.kovadne.lumisonde.demo;

import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The hand-off from the capture listener to the encoding thread: a ring of 10 ms blocks set aside
 * up front, one writer and one reader. {@link #offer} runs on the host's capture thread: it copies
 * the block into the next free slot and publishes it, with no lock, no allocation and no waiting
 * (a full ring drops the block and counts it). The slots are plain arrays; the two atomic indices
 * order the copies: a slot is written before {@code written} passes it, and read before
 * {@code read} passes it.
 */
final class BlockRing {
    private final byte[][] slots;
    private final long[] capturedNs;
    private final int blockBytes;
    private final AtomicLong written = new AtomicLong(), read = new AtomicLong(), dropped = new AtomicLong();

    BlockRing(int blocks, int blockBytes) {
        slots = new byte[blocks][blockBytes];
        capturedNs = new long[blocks];
        this.blockBytes = blockBytes;
    }

    /**
     * Capture thread: copies the first block of {@code buffer} (absolute reads: its position is
     * left alone) into the ring, taken at {@code ns}. False when the ring is full: the reader has
     * fallen behind by every slot, and the block is dropped.
     */
    boolean offer(ByteBuffer buffer, long ns) {
        long w = written.get();
        if (w - read.get() >= slots.length) {
            dropped.incrementAndGet();
            return false;
        }
        int slot = (int) (w % slots.length);
        buffer.get(0, slots[slot], 0, blockBytes);
        capturedNs[slot] = ns;
        written.set(w + 1);
        return true;
    }

    /**
     * Reader's thread: copies the oldest block into {@code into} and returns when it was taken,
     * or -1 when the ring is empty.
     */
    long poll(byte[] into) {
        long r = read.get();
        if (r == written.get()) return -1;
        int slot = (int) (r % slots.length);
        System.arraycopy(slots[slot], 0, into, 0, blockBytes);
        long ns = capturedNs[slot];
        read.set(r + 1);
        return ns;
    }

    /** Blocks dropped because the ring was full. */
    long dropped() {
        return dropped.get();
    }
}
