package com.kovadne.lumisonde.demo;

import com.kovadne.lumisonde.demo.Report.Match;
import com.kovadne.lumisonde.demo.Report.Window;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.stream.IntStream;

/**
 * The call's mouth-to-ear time and where it goes, from the alignments, the times the pieces of
 * the recordings came and the packets' timestamps. Arithmetic only: the report prints it.
 */
final class Latency {
    private static final int RATE = Call.RATE;
    private static final int WINDOW = Report.WINDOW;
    private static final long WINDOW_NS = 250_000_000L;
    /** A packet's length at the microphone's rate: packet {@code seq} starts at sample {@code seq * PACKET_SAMPLES}. */
    private static final int PACKET_SAMPLES = Call.PACKET_MS * RATE / 1000;

    private Latency() {}

    /**
     * Mouth to ear: {@code ms} is the mean over the quarter seconds in {@code timed} (one value each
     * in {@code perWindowMs}); {@code oneAlignmentMs} comes from the overall alignments alone, and
     * {@code firstSampleMs} from both recordings' first sample times, extrapolated.
     */
    record MouthToEar(double ms, List<Window> timed, double[] perWindowMs, double oneAlignmentMs, double firstSampleMs) {
        /** Where each timed quarter second is heard: its middle in the far end's recording. */
        int[] heardAt() {
            return timed.stream().mapToInt(w -> w.from() + WINDOW / 2 + w.lag()).toArray();
        }
    }

    /**
     * When the same word was captured and when the far end heard it. {@code cap} and {@code rec}
     * align the captured and received recordings to the clean speech ({@code cleanLength}
     * samples); {@code far} aligns each quarter second of it in the received recording on its own.
     */
    static MouthToEar mouthToEar(Recording captured, Match cap, Recording received, Match rec, int cleanLength,
            List<Window> far) {
        double firstSampleS = (received.firstNs() - captured.firstNs()) * 1e-9
                + (double) (rec.lagSamples() - cap.lagSamples()) / RATE;
        // From the overall alignments and the pieces' times, every 50 ms of the speech.
        List<Double> heard = new ArrayList<>();
        for (int c = 0; c < cleanLength; c += RATE / 20) {
            int at = c + cap.lagSamples(), there = c + rec.lagSamples();
            if (at >= 0 && there >= 0 && at < captured.length() && there < received.length()) {
                heard.add((received.timeOf(there) - captured.timeOf(at)) * 1e-9);
            }
        }
        double heardS = median(heard.stream().mapToDouble(Double::doubleValue).toArray());
        // Per quarter second of speech, each with its own alignment; the call's figure is their
        // mean. A quarter second may align on the wrong syllable: those far from the median, or
        // poorly alike, are left out of the timing.
        double middle = median(far.stream().mapToDouble(w -> heardMs(captured, cap, received, w)).toArray());
        List<Window> timed = far.stream()
                .filter(w -> w.correlation() >= 0.5 && Math.abs(heardMs(captured, cap, received, w) - middle) <= 50)
                .toList();
        double[] perWindowMs = timed.stream().mapToDouble(w -> heardMs(captured, cap, received, w)).toArray();
        double ms = Arrays.stream(perWindowMs).average().orElse(heardS * 1e3);
        return new MouthToEar(ms, timed, perWindowMs, heardS * 1e3, firstSampleS * 1e3);
    }

    /**
     * How much later the processed capture delivers the near end's speech than the microphone's
     * own capture does, in ms: the processor's delay, seen through the two streams' times. The
     * same word sits at index {@code c + cap.lagSamples()} of {@code microphone} and
     * {@code c + processed.lagSamples()} of {@code processedRecording}; the median over every
     * 50 ms of the speech. The two recordings are separate streams, so their indices alone do not
     * tell it: each started when its own stream did.
     */
    static double processorMs(Recording microphone, Match cap, Recording processedRecording, Match processed,
            int cleanLength) {
        List<Double> later = new ArrayList<>();
        for (int c = 0; c < cleanLength; c += RATE / 20) {
            int at = c + cap.lagSamples(), there = c + processed.lagSamples();
            if (at >= 0 && there >= 0 && at < microphone.length() && there < processedRecording.length()) {
                later.add((processedRecording.timeOf(there) - microphone.timeOf(at)) * 1e-6);
            }
        }
        return median(later.stream().mapToDouble(Double::doubleValue).toArray());
    }

    /** Mouth to ear for the middle of window {@code w} of the far end, from both recordings' piece times. */
    private static double heardMs(Recording captured, Match cap, Recording received, Window w) {
        int middle = w.from() + WINDOW / 2;
        return (received.timeOf(middle + w.lag()) - captured.timeOf(middle + cap.lagSamples())) * 1e-6;
    }

    /** Where the mouth-to-ear time goes, in ms: means over the timed quarter seconds, so that the parts add up. */
    record Budget(double captureMs, double packetisationMs, double codecMs, double networkMs, double jitterBufferMs,
            double playbackQueueMs, double deviceMs) {
        double sumMs() {
            return captureMs + packetisationMs + codecMs + networkMs + jitterBufferMs + playbackQueueMs + deviceMs;
        }
    }

    /**
     * Each part measured in this run, for the quarter seconds of speech heard at {@code heardAt}
     * (indices in the monitor's recording). For each: from the playback queue to the monitor, by
     * finding that quarter second of the monitor's recording in what the receiver queued; and the
     * way of the packets queued around then, from their timestamps (sent, arrived, taken from the
     * jitter buffer, buffers waiting in the queue). Then the streams' own latency.
     * {@code processorMs}: how far the processed capture lags the microphone's ({@link #processorMs}).
     */
    static Budget budget(Call.Result r, double processorMs, int[] heardAt) {
        Call.Timing t = r.timing;
        List<Double> packetisation = new ArrayList<>(), network = new ArrayList<>(), buffer = new ArrayList<>(),
                queue = new ArrayList<>(), toEar = new ArrayList<>();
        double[] played = Report.toDouble(r.played.samples()), heard = Report.toDouble(r.received.samples());
        // The decoded packets in the order they went out to the queue, to find those around a time.
        int[] out = IntStream.range(0, t.how.length).filter(seq -> t.how[seq] == Call.Timing.DECODED).boxed()
                .sorted(Comparator.comparingLong(seq -> t.outNs[seq])).mapToInt(Integer::intValue).toArray();
        for (int e : heardAt) {
            long heardNs = r.received.timeOf(e);
            // The queued audio went in at most half a second before it was heard.
            int lo = r.played.indexAt(heardNs - 500_000_000L) - e, hi = r.played.indexAt(heardNs) - e;
            if (e - WINDOW / 2 < 0 || e + WINDOW / 2 > heard.length || hi <= lo) continue;
            Match m = Report.matchWindow(heard, e - WINDOW / 2, WINDOW, played, lo, hi);
            if (m == null || m.correlation() < 0.5) continue;
            long queuedNs = r.played.timeOf(e + m.lagSamples());
            toEar.add((heardNs - queuedNs) * 1e-6);
            List<Double> p = new ArrayList<>(), n = new ArrayList<>(), b = new ArrayList<>(), q = new ArrayList<>();
            for (int k = firstOutAt(t, out, queuedNs - WINDOW_NS / 2); k < out.length; k++) {
                int seq = out[k];
                if (t.outNs[seq] > queuedNs + WINDOW_NS / 2) break;
                // An index, not a product of ms and rate: seq * 20 * 48,000 passes 2^31 after 45 s.
                p.add((t.sentNs[seq] - r.processed.timeOf(seq * PACKET_SAMPLES)) * 1e-6);
                n.add((t.arrivalNs[seq] - t.sentNs[seq]) * 1e-6);
                b.add((t.outNs[seq] - t.arrivalNs[seq]) * 1e-6);
                q.add(t.queueWaitNs[seq] * 1e-6);
            }
            packetisation.add(mean(p));
            network.add(mean(n));
            buffer.add(mean(b));
            queue.add(mean(q));
        }
        // How old a block of the monitor is when its listener runs: the monitor's mean figure (what
        // the stream holds at a moment, its oldest frame as old as that) plus half a block. A host
        // API that reports nothing leaves the 10 ms a block takes to come in.
        double captureMs = r.earLatency.frames() != 0 ? (r.earLatency.frames() + Call.BLOCK / 2.0) * 1000.0 / RATE : 10;
        double queueMs = mean(queue);
        return new Budget(captureMs, mean(packetisation), processorMs + r.codecDelayMs, mean(network), mean(buffer), queueMs,
                mean(toEar) - queueMs - captureMs);
    }

    /** The first place in {@code out} (packets by the time they went out) at or after {@code ns}. */
    private static int firstOutAt(Call.Timing t, int[] out, long ns) {
        int lo = 0, hi = out.length;
        while (lo < hi) {
            int m = (lo + hi) >>> 1;
            if (t.outNs[out[m]] < ns) lo = m + 1;
            else hi = m;
        }
        return lo;
    }

    private static double mean(List<Double> values) {
        return values.stream().mapToDouble(Double::doubleValue).average().orElse(Double.NaN);
    }

    private static double median(double[] values) {
        if (values.length == 0) return Double.NaN;
        double[] v = values.clone();
        Arrays.sort(v);
        return v.length % 2 == 1 ? v[v.length / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
    }
}
