package com.kovadne.lumisonde.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The report's alignments on synthetic speech whose delays are known. */
class ReportTest {
    private static final int RATE = Call.RATE, WINDOW = Report.WINDOW;

    private static double energy(short[] x) {
        double e = 0;
        for (short s : x) e += (double) s * s;
        return e;
    }

    // Delays from the range's start (-200 ms) to near its end (8 s: settling streams and the far
    // end's lead), with and without noise, and a call of the longest length.
    @ParameterizedTest(name = "{0} s, delay {1}, noise {2}")
    @CsvSource({
        "10, 4800, 0",
        "10, 7213, 300",
        "10, -9500, 300",
        "10, 95000, 0",
        "10, 380000, 0",
        "600, 14663, 800",
    })
    void matchFindsTheDelayAndHowAlikeTheSignalsAre(double seconds, int delay, double noise) {
        short[] clean = Signals.speech(seconds, 3);
        short[] signal = Signals.delayed(clean, delay, clean.length + RATE, noise, 4);
        Report.Match m = Report.match(clean, signal);
        assertEquals(delay, m.lagSamples());
        if (noise == 0) {
            assertEquals(1, m.correlation(), 1e-6);
            return;
        }
        // The noise's share of what overlaps (every clean sample does): SNR after the best gain
        // is 1 + S/N, and the correlation sqrt(S / (S + N)).
        double s = energy(clean), n = clean.length * noise * noise;
        assertEquals(10 * Math.log10(1 + s / n), m.snrDb(), 0.1);
        assertEquals(Math.sqrt(s / (s + n)), m.correlation(), 0.005);
    }

    @ParameterizedTest(name = "{0} s")
    @CsvSource({"10", "600"})
    void perWindowFollowsEachQuarterSecondsOwnDelay(double seconds) {
        // The delay steps up at window boundaries (leaving gaps, so that every window stays whole)
        // from near the range's start to near its end.
        int lag = 7200;
        int[] delays = {lag - Report.WINDOW + 13, lag - 331, lag, lag + 480, lag + Report.WINDOW - 7};
        short[] ref = Signals.speech(seconds, 5);
        int windows = ref.length / WINDOW;
        short[] sig = new short[ref.length + 2 * RATE];
        for (int w = 0; w < windows; w++) {
            int d = delays[w * delays.length / windows];
            for (int i = w * WINDOW; i < (w + 1) * WINDOW; i++) if (i + d >= 0) sig[i + d] = ref[i];
        }
        List<Report.Window> found = Report.perWindow(ref, sig, lag);
        assertTrue(found.size() > windows / 2, found.size() + " of " + windows + " windows aligned");
        for (Report.Window w : found) {
            int window = w.from() / WINDOW;
            assertEquals(delays[window * delays.length / windows], w.lag(), "window " + window);
            assertEquals(1, w.correlation(), 1e-6, "window " + window);
        }
    }
}
