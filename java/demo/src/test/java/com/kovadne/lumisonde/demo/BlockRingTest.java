package com.kovadne.lumisonde.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;

/** The capture listener's hand-off to the encoding thread, with the two on threads of their own. */
class BlockRingTest {
    private static final int BLOCK_BYTES = Call.BLOCK_BYTES;

    /**
     * A writer offers 20,000 blocks, each filled with its own number, as fast as it can into a
     * ring of 4; the reader takes them slower at times. Every block taken is whole (no slot read
     * while being written), they come in order with their times, and those not taken were
     * counted as dropped.
     */
    @Test
    void blocksPassWholeAndInOrderAndThoseDroppedAreCounted() throws Exception {
        BlockRing ring = new BlockRing(4, BLOCK_BYTES);
        int blocks = 20_000;
        AtomicBoolean done = new AtomicBoolean();
        Thread writer = new Thread(() -> {
            ByteBuffer buffer = ByteBuffer.allocateDirect(BLOCK_BYTES).order(ByteOrder.LITTLE_ENDIAN);
            for (int n = 0; n < blocks; n++) {
                for (int i = 0; i < BLOCK_BYTES / 2; i++) buffer.putShort(2 * i, (short) n);
                ring.offer(buffer, 1000L + n);
            }
            done.set(true);
        });
        writer.start();
        byte[] block = new byte[BLOCK_BYTES];
        int taken = 0, last = -1;
        while (true) {
            boolean finished = done.get();
            long ns = ring.poll(block);
            if (ns < 0) {
                if (finished) break;
                continue;
            }
            short[] samples = Pcm.toShorts(block);
            int n = samples[0];
            for (short s : samples) assertEquals(n, s, "block " + n + " torn");
            assertEquals(1000L + n, ns, "block " + n + "'s time");
            assertTrue(n > last, "block " + n + " after block " + last);
            last = n;
            taken++;
            if (taken % 64 == 0) Thread.sleep(1);
        }
        writer.join();
        assertTrue(ring.dropped() > 0, "the slow reader never made the ring drop a block");
        assertEquals(blocks, taken + ring.dropped());
    }
}
