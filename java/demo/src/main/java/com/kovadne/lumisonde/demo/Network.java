package com.kovadne.lumisonde.demo;

import java.util.PriorityQueue;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A simulated network between the two ends: each packet is lost with probability {@code loss}
 * or delivered after a base delay plus up to {@code jitterMs}, so packets may overtake each other.
 * The sender hands packets over without a lock (it runs on the capture thread); only the
 * receiver's thread orders them by arrival.
 */
final class Network {
    record Packet(int seq, byte[] data, long sentNs, long arrivalNs) {}

    private final long baseNs;
    private final long jitterNs;
    private final double loss;
    private final Random random;
    private final ConcurrentLinkedQueue<Packet> sentPackets = new ConcurrentLinkedQueue<>();
    private final PriorityQueue<Packet> inFlight = new PriorityQueue<>((a, b) -> Long.compare(a.arrivalNs(), b.arrivalNs()));
    private final AtomicInteger sent = new AtomicInteger();
    private final AtomicInteger lost = new AtomicInteger();

    Network(int baseMs, int jitterMs, double loss, long seed) {
        this.baseNs = baseMs * 1_000_000L;
        this.jitterNs = jitterMs * 1_000_000L;
        this.loss = loss;
        this.random = new Random(seed);
    }

    /** Sender's side: only the sender's thread calls it (the Random is not shared). */
    void send(int seq, byte[] data) {
        sent.incrementAndGet();
        if (random.nextDouble() < loss) {
            lost.incrementAndGet();
            return;
        }
        long now = System.nanoTime();
        long delay = baseNs + (long) (random.nextDouble() * jitterNs);
        sentPackets.add(new Packet(seq, data, now, now + delay));
    }

    /** Receiver's side: the next packet that has arrived by now, or null; never waits. */
    Packet poll() {
        for (Packet p; (p = sentPackets.poll()) != null; ) inFlight.add(p);
        Packet next = inFlight.peek();
        return next != null && next.arrivalNs() <= System.nanoTime() ? inFlight.poll() : null;
    }

    int sent() {
        return sent.get();
    }

    int lost() {
        return lost.get();
    }
}
