package com.kovadne.lumisonde.demo;

/**
 * The receiver's jitter buffer: packets by sequence number, and the time each should be played
 * out. That time is the packet's place in the stream ({@code seq} packets of {@code packetNs})
 * plus the smallest delay seen lately plus a target delay that follows the spread of the delays
 * seen over the last two seconds. A packet that comes after its turn was played is late.
 *
 * <p>Used by one thread only (the receiver's); it holds everything in arrays set aside up
 * front, so taking in and handing out packets allocates nothing.
 */
final class JitterBuffer {
    private static final int SLOTS = 128;         // 2.56 s of 20 ms packets
    private static final int WINDOW = 100;        // delays kept for the statistics: 2 s
    private static final double QUANTILE = 0.95;  // the delay to wait for: most packets come by then
    private static final long MARGIN_NS = 5_000_000L;

    private final long packetNs;
    private final byte[][] data = new byte[SLOTS][];
    private final int[] seqIn = new int[SLOTS];
    private final long[] delays = new long[WINDOW];  // arrival minus the packet's place in the stream
    private final long[] sorted = new long[WINDOW];
    private int delayCount, delayAt;
    private long baseNs, targetNs;
    private int next = -1;  // the next packet to play; -1 until the first one came

    JitterBuffer(long packetNs) {
        this.packetNs = packetNs;
        java.util.Arrays.fill(seqIn, -1);
    }

    /** Takes in a packet; false if it came after its turn (it is not kept then). */
    boolean put(int seq, byte[] packet, long arrivalNs) {
        observe(seq, arrivalNs);
        if (next < 0) next = seq;
        if (seq < next || seq >= next + SLOTS) return false;
        int slot = seq % SLOTS;
        seqIn[slot] = seq;
        data[slot] = packet;
        return true;
    }

    /** The next packet to play. */
    int next() {
        return next;
    }

    boolean started() {
        return next >= 0;
    }

    /** The packet {@code seq} if it is here, else null. */
    byte[] get(int seq) {
        int slot = seq % SLOTS;
        return seq >= 0 && seqIn[slot] == seq ? data[slot] : null;
    }

    /** Moves on past {@code next()}, forgetting it. */
    void advance() {
        int slot = next % SLOTS;
        if (seqIn[slot] == next) {
            seqIn[slot] = -1;
            data[slot] = null;
        }
        next++;
    }

    /** When packet {@code seq} should go out: its place plus the smallest delay plus the target. */
    long playoutNs(int seq) {
        return seq * packetNs + baseNs + targetNs;
    }

    /** The delay the buffer aims at beyond the smallest one seen: the spread of the delays. */
    long targetNs() {
        return targetNs;
    }

    private void observe(int seq, long arrivalNs) {
        delays[delayAt] = arrivalNs - seq * packetNs;
        delayAt = (delayAt + 1) % WINDOW;
        delayCount = Math.min(WINDOW, delayCount + 1);
        System.arraycopy(delays, 0, sorted, 0, delayCount);
        java.util.Arrays.sort(sorted, 0, delayCount);
        baseNs = sorted[0];
        targetNs = sorted[(int) (QUANTILE * (delayCount - 1))] - baseNs + MARGIN_NS;
    }
}
