package com.kovadne.lumisonde.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioDevice;
import com.kovadne.lumisonde.rtaudio.JniAudioErrorWrapper;
import com.kovadne.lumisonde.rtaudio.JniAudioFormat;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.kovadne.lumisonde.rtaudio.JniAudioOutputQueue;
import com.snapchat.djinni.Outcome;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Eight threads call one stream object while another thread closes it: every call returns or
 * throws IllegalStateException (closed, or overlapping a call that must run alone), the JVM
 * survives, and a fresh object works afterwards.
 */
class CloseRaceTest {
    private static final int THREADS = 8;
    private static final int ROUNDS = 12;
    private static final int FRAMES = 480;
    private static final int BYTES = FRAMES * 2 * 2;

    @BeforeAll
    static void requireServer() {
        if (System.getenv("PULSE_SERVER") == null) {
            fail("PULSE_SERVER is not set: run the tests with scripts/test, which starts the test servers");
        }
    }

    interface Call {
        void run(Random random) throws Exception;
    }

    /** Counts of one race: calls that returned, refusals, anything else (a failure). */
    static final class Tally {
        final AtomicLong returned = new AtomicLong();
        final AtomicLong refused = new AtomicLong();
        final ConcurrentLinkedQueue<Throwable> unexpected = new ConcurrentLinkedQueue<>();
    }

    /** THREADS threads make {@code call} in a loop; {@code close} runs after a random delay, then the calls go on a little. */
    static void race(Call call, Runnable close, Random random, Tally tally) throws Exception {
        CyclicBarrier start = new CyclicBarrier(THREADS + 1);
        AtomicBoolean stop = new AtomicBoolean();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            Random own = new Random(random.nextLong());
            Thread thread = new Thread(() -> {
                try {
                    start.await();
                } catch (Exception e) {
                    tally.unexpected.add(e);
                    return;
                }
                while (!stop.get()) {
                    try {
                        call.run(own);
                        tally.returned.incrementAndGet();
                    } catch (IllegalStateException refused) {
                        tally.refused.incrementAndGet();
                    } catch (Throwable other) {
                        tally.unexpected.add(other);
                    }
                }
            }, "close-race-" + t);
            thread.start();
            threads.add(thread);
        }
        start.await();
        Thread.sleep(random.nextInt(40));
        close.run();
        Thread.sleep(10);
        stop.set(true);
        for (Thread t : threads) {
            t.join(TimeUnit.SECONDS.toMillis(30));
            if (t.isAlive()) fail(t.getName() + " is still inside a call 30 s after close");
        }
    }

    static long device(JniAudioManager m, boolean output) {
        for (JniAudioDevice d : m.getDevices()) {
            if (output ? d.getIsDefaultOutput() : d.getIsDefaultInput()) return d.getId();
        }
        return fail("no default device in " + m.getDevices());
    }

    static void check(Tally tally, String what) {
        System.out.println(what + ": " + tally.returned + " calls returned, " + tally.refused + " refused");
        if (!tally.unexpected.isEmpty()) {
            AssertionError e = new AssertionError(what + ": " + tally.unexpected.size() + " calls failed otherwise");
            tally.unexpected.stream().limit(5).forEach(e::addSuppressed);
            throw e;
        }
        assertTrue(tally.returned.get() > 0, what + ": no call ever returned");
        assertTrue(tally.refused.get() > 0, what + ": no call was ever refused, so close() never raced anything");
    }

    @Test
    void callsOnAManagerRacingItsCloseReturnOrAreRefused() throws Exception {
        Random random = new Random(16);
        Tally tally = new Tally();
        ByteBuffer buffer = ByteBuffer.allocateDirect(BYTES);
        for (int round = 0; round < ROUNDS; round++) {
            JniAudioManager m = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
            long out = device(m, true), in = device(m, false);
            race(r -> {
                switch (r.nextInt(5)) {
                    case 0 -> m.getDevices();
                    case 1 -> m.isStreamRunning();
                    case 2 -> m.closeStream();
                    case 3 -> {
                        Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = m.openOutputStream(out, 48000, 2,
                                JniAudioFormat.SINT16, FRAMES, BYTES, 0, 8, 0);
                        if (o.isSuccess()) o.result().close();
                    }
                    default -> m.openInputStream(in, 48000, 2, JniAudioFormat.SINT16, buffer, BYTES, FRAMES, () -> {});
                }
            }, m::close, random, tally);
        }
        check(tally, "manager");
        try (JniAudioManager fresh = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = fresh.openOutputStream(device(fresh, true), 48000, 2,
                    JniAudioFormat.SINT16, FRAMES, BYTES, 0, 8, 0);
            assertTrue(o.isSuccess(), () -> "a fresh manager cannot open: " + o.errorOrNull());
            fresh.closeStream();
            o.result().close();
        }
    }

    @Test
    void callsOnAnOutputQueueRacingItsCloseReturnOrAreRefused() throws Exception {
        Random random = new Random(21);
        Tally tally = new Tally();
        byte[] pcm = new byte[BYTES];
        try (JniAudioManager m = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            long out = device(m, true);
            for (int round = 0; round < ROUNDS; round++) {
                Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = m.openOutputStream(out, 48000, 2,
                        JniAudioFormat.SINT16, FRAMES, BYTES, 0, 8, 0);
                assertTrue(o.isSuccess(), () -> "open failed: " + o.errorOrNull());
                JniAudioOutputQueue q = o.result();
                // The stream plays on while the queue's handle is raced and closed; it closes after.
                race(r -> {
                    if (r.nextBoolean()) q.enqueue(pcm);
                    else assertTrue(q.getStats().getQueueSize() >= 0);
                }, q::close, random, tally);
                assertTrue(m.isStreamRunning(), "closing the queue's handle stopped the stream");
                m.closeStream();
            }
        }
        check(tally, "output queue");
        assertEquals(0, tally.unexpected.size());
    }
}
