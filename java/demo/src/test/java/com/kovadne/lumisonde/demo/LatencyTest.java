package com.kovadne.lumisonde.demo;

import static com.kovadne.lumisonde.demo.Signals.MS;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The mouth-to-ear time and its budget, from synthetic recordings and packet timings with known parts. */
class LatencyTest {
    private static final int RATE = Call.RATE, WINDOW = Report.WINDOW;
    private static final long T0 = 5_000_000_000L;  // when the microphone's first piece came

    /**
     * A call whose parts are known: each packet is sent 25 ms after its first sample came from the processor,
     * travels 40 ms, waits 30 ms in the jitter buffer and finds 15 ms in the playback queue; the
     * monitor hears what was queued 45 ms after it went in, with its own 10 ms of latency.
     * Every 7th packet never came and was recovered from the next: it went out on time but has no
     * send or arrival time, and must not count. The
     * packets' sample indices pass 2^31 / 960,000 (2,237 packets, 45 s) long before 600 s.
     */
    @ParameterizedTest(name = "{0} s")
    @ValueSource(doubles = {10, 600})
    void budgetPartsPastThe45sOverflowOfThePacketsSampleIndex(double seconds) {
        int samples = (int) (seconds * RATE), packets = (int) (seconds * 1000 / Call.PACKET_MS);
        long playedAt = T0 + 95 * MS;  // a packet's audio goes into the queue when it leaves the buffer
        Call.Result r = new Call.Result();
        r.processed = Signals.recording(new short[samples], Call.BLOCK, T0);
        short[] played = Signals.noise(samples + RATE, 3000, 6);
        r.played = Signals.recording(played, 2 * Call.BLOCK, playedAt);
        // The monitor's recording starts 35 ms after the queue's and 10 ms of audio later.
        r.received = Signals.recording(Signals.delayed(played, RATE / 100, samples, 0, 0), Call.BLOCK, playedAt + 35 * MS);
        r.timing = new Call.Timing(packets);
        for (int seq = 0; seq < packets; seq++) {
            if (seq % 7 == 3) {
                r.timing.how[seq] = Call.Timing.RECOVERED;
                r.timing.outNs[seq] = T0 + seq * 20 * MS + 95 * MS;
                continue;
            }
            r.timing.how[seq] = Call.Timing.DECODED;
            r.timing.sentNs[seq] = T0 + seq * 20 * MS + 25 * MS;
            r.timing.arrivalNs[seq] = r.timing.sentNs[seq] + 40 * MS;
            r.timing.outNs[seq] = r.timing.arrivalNs[seq] + 30 * MS;
            r.timing.queueWaitNs[seq] = 15 * MS;
        }
        r.earLatency.add(Call.BLOCK / 2);  // its mean figure, half a block: a block is a block old
        r.codecDelayMs = 12;
        // Quarter seconds heard from the first second to the last.
        int[] heardAt = new int[20];
        for (int k = 0; k < heardAt.length; k++) heardAt[k] = RATE + (int) ((long) k * (samples - 2 * RATE) / (heardAt.length - 1));

        Latency.Budget b = Latency.budget(r, 3, heardAt);
        assertEquals(10, b.captureMs(), 1e-3);
        assertEquals(25, b.packetisationMs(), 1e-3);
        assertEquals(15, b.codecMs(), 1e-3);
        assertEquals(40, b.networkMs(), 1e-3);
        assertEquals(30, b.jitterBufferMs(), 1e-3);
        assertEquals(15, b.playbackQueueMs(), 1e-3);
        assertEquals(45 - 15 - 10, b.deviceMs(), 1e-3);
        assertEquals(10 + 25 + 15 + 40 + 30 + 15 + 20, b.sumMs(), 1e-3);
    }

    /**
     * The processor delays the speech by 23 ms, and its capture stream started 7 ms after the
     * microphone's own: the speech sits only 16 ms further into the processed recording than into
     * the microphone's, which is what the two indices alone would give.
     */
    @ParameterizedTest(name = "{0} s")
    @ValueSource(doubles = {10, 600})
    void processorDelayIsTimedAcrossTwoStreamsThatStartedApart(double seconds) {
        int clean = (int) (seconds * RATE), micLag = RATE / 10;
        int processedLag = micLag + (23 - 7) * RATE / 1000;
        Recording mic = Signals.recording(new short[clean + RATE], Call.BLOCK, T0);
        Recording processed = Signals.recording(new short[clean + RATE], Call.BLOCK, T0 + 7 * MS);
        double ms = Latency.processorMs(mic, new Report.Match(micLag, 0, 1), processed,
                new Report.Match(processedLag, 0, 1), clean);
        assertEquals(23, ms, 1e-3);
    }

    /**
     * The far end hears the clean speech 150 ms after the microphone took it, then 170 ms (its
     * jitter buffer grew by 20 ms) for the last 40 % of the call: each quarter second's own
     * alignment follows; the single alignment and the first samples' times see the first delay.
     */
    @ParameterizedTest(name = "{0} s")
    @ValueSource(doubles = {10, 600})
    void mouthToEarPerQuarterSecondFromThePiecesTimes(double seconds) {
        short[] clean = Signals.speech(seconds, 7);
        int talkerAt = RATE / 10, heardAfter = RATE / 20, grown = RATE / 50;
        int step = clean.length * 6 / 10 / WINDOW * WINDOW;
        short[] captured = Signals.delayed(clean, talkerAt, clean.length + RATE, 200, 8);
        short[] received = new short[clean.length + RATE];
        for (int c = 0; c < clean.length; c++) received[c + talkerAt + heardAfter + (c >= step ? grown : 0)] = clean[c];
        Recording mic = Signals.recording(captured, Call.BLOCK, T0);
        // The monitor's first piece came 100 ms after the microphone's.
        Recording ear = Signals.recording(received, Call.BLOCK, T0 + 100 * MS);
        Report.Match cap = Report.match(clean, captured), rec = Report.match(clean, received);
        assertEquals(talkerAt, cap.lagSamples());
        assertEquals(talkerAt + heardAfter, rec.lagSamples());
        List<Report.Window> far = Report.perWindow(clean, received, rec.lagSamples());

        Latency.MouthToEar m = Latency.mouthToEar(mic, cap, ear, rec, clean.length, far);
        assertTrue(m.timed().size() == far.size() && far.size() > clean.length / WINDOW / 2,
                m.timed().size() + " of " + far.size() + " windows timed, of " + clean.length / WINDOW);
        double sum = 0;
        for (int i = 0; i < m.timed().size(); i++) {
            double expected = m.timed().get(i).from() >= step ? 170 : 150;
            assertEquals(expected, m.perWindowMs()[i], 1e-3, "window at " + m.timed().get(i).from());
            sum += expected;
        }
        assertEquals(sum / m.timed().size(), m.ms(), 1e-6);
        assertEquals(150, m.oneAlignmentMs(), 1e-3);
        assertEquals(150, m.firstSampleMs(), 1e-3);
        int[] heardAt = m.heardAt();
        for (int i = 0; i < heardAt.length; i++) {
            Report.Window w = m.timed().get(i);
            assertEquals(w.from() + WINDOW / 2 + talkerAt + heardAfter + (w.from() >= step ? grown : 0), heardAt[i]);
        }
    }
}
