package com.kovadne.lumisonde.libsamplerate;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The resampler on real signals: a tone keeps frequency and level; no audio is lost over time. */
class ResamplerQualityTest {
    private static final double AMPLITUDE = 0.5;

    // Per converter: how far the level may move, and the largest error left after a
    // least-squares fit of the ideal 1 kHz tone, relative to the tone's RMS level. The sinc
    // converters leave little more than 16-bit quantisation (about 3e-5 here, -90 dB); linear
    // interpolation dulls the tone a little, and the zero-order hold's steps are a sizeable
    // error by design.
    @ParameterizedTest(name = "type {0}: level within {1}, error below {2}")
    @CsvSource({"0, 0.001, 1e-4", "1, 0.001, 1e-4", "2, 0.001, 1e-4", "3, 0.01, 0.15", "4, 0.02, 0.02"})
    void aToneThrough48kTo16kAndBackKeepsItsFrequencyAndLevel(int type, double levelTolerance, double maxRelativeError) {
        ByteArrayOutputStream result = new ByteArrayOutputStream();
        try (JniResamplerManager down = JniResamplerManager.create(type, 48000, 16000, 16, 1);
                JniResamplerManager up = JniResamplerManager.create(type, 16000, 48000, 16, 1)) {
            for (int k = 0; k < 200; k++) { // 2 s in 10 ms chunks
                byte[] low = down.process(Pcm.bytes(Pcm.tone(1000, AMPLITUDE, 48000, 480L * k, 480, 1)));
                result.writeBytes(up.process(low));
            }
        }
        short[] y = Pcm.samples(result.toByteArray());
        assertTrue(y.length > 95000, "only " + y.length + " frames came back");
        int from = 24000; // past the filters' delay and start-up

        double hz = risingZeroCrossingFrequency(y, from, 48000);
        assertEquals(1000, hz, 0.5, "frequency");

        Fit fit = fitTone(y, from, 1000.0 / 48000);
        double level = fit.amplitude / (32767 * AMPLITUDE);
        double relativeError = fit.residualRms / (fit.amplitude / Math.sqrt(2));
        System.out.printf("type %d: level %.5f, relative error %.6f, %.3f Hz%n", type, level, relativeError, hz);
        assertEquals(1.0, level, levelTolerance, "level");
        assertTrue(relativeError < maxRelativeError, "relative error " + relativeError);
    }

    // Over many chunks the output is as long as the ratio says, less what the converter holds
    // back: a constant (its filter delay) that does not grow with the stream.
    // maxDelay bounds what each converter holds back, in output frames: half its filter for the
    // sinc converters (about 150, 50 and 20 frames here), one frame of start-up for the others.
    @ParameterizedTest(name = "type {0}, {1} -> {2} Hz")
    @CsvSource({
        "0, 48000, 16000, 200", "1, 48000, 16000, 70", "2, 48000, 16000, 30", "3, 48000, 16000, 1.5",
        "4, 48000, 16000, 1.5", "0, 44100, 48000, 200", "1, 44100, 48000, 70", "2, 44100, 48000, 30",
        "3, 44100, 48000, 1.5", "4, 44100, 48000, 1.5",
    })
    void totalOutputLengthFollowsTheRatioWithinTheConverterDelay(int type, int inRate, int outRate, double maxDelay) {
        int chunk = inRate / 100;
        double ratio = (double) outRate / inRate;
        try (JniResamplerManager r = JniResamplerManager.create(type, inRate, outRate, 16, 2)) {
            long out = 0;
            double shortfallEarly = 0;
            for (int k = 1; k <= 1000; k++) {
                out += r.process(Pcm.bytes(Pcm.tone(700, AMPLITUDE, inRate, (long) chunk * k, chunk, 2))).length / 4;
                if (k == 100) shortfallEarly = ratio * chunk * k - out;
            }
            double shortfall = ratio * chunk * 1000 - out;
            System.out.printf("type %d %d->%d: shortfall %.2f after 100 chunks, %.2f after 1000%n",
                    type, inRate, outRate, shortfallEarly, shortfall);
            assertEquals(shortfallEarly, shortfall, 1.5, "the shortfall grew over the stream");
            assertTrue(Math.abs(shortfall) <= maxDelay, "shortfall " + shortfall);
        }
    }

    private static double risingZeroCrossingFrequency(short[] y, int from, double rate) {
        double first = -1, last = -1;
        int crossings = 0;
        for (int i = from + 1; i < y.length; i++) {
            if (y[i - 1] < 0 && y[i] >= 0) {
                double t = i - 1 + (double) -y[i - 1] / (y[i] - y[i - 1]);
                if (first < 0) first = t;
                last = t;
                crossings++;
            }
        }
        return (crossings - 1) * rate / (last - first);
    }

    private record Fit(double amplitude, double residualRms) {}

    /** Least-squares fit of a·sin + b·cos + c at {@code cyclesPerSample} over {@code y[from..]}. */
    private static Fit fitTone(short[] y, int from, double cyclesPerSample) {
        int n = y.length - from;
        double[][] m = new double[3][4];
        for (int i = 0; i < n; i++) {
            double w = 2 * Math.PI * cyclesPerSample * (from + i);
            double[] basis = {Math.sin(w), Math.cos(w), 1};
            for (int r = 0; r < 3; r++) {
                for (int c = 0; c < 3; c++) m[r][c] += basis[r] * basis[c];
                m[r][3] += basis[r] * y[from + i];
            }
        }
        double[] coef = solve(m);
        double sq = 0;
        for (int i = 0; i < n; i++) {
            double w = 2 * Math.PI * cyclesPerSample * (from + i);
            double e = y[from + i] - (coef[0] * Math.sin(w) + coef[1] * Math.cos(w) + coef[2]);
            sq += e * e;
        }
        return new Fit(Math.hypot(coef[0], coef[1]), Math.sqrt(sq / n));
    }

    /** Gauss-Jordan elimination of a 3×3 system given as an augmented matrix. */
    private static double[] solve(double[][] m) {
        for (int p = 0; p < 3; p++) {
            int best = p;
            for (int r = p + 1; r < 3; r++) if (Math.abs(m[r][p]) > Math.abs(m[best][p])) best = r;
            double[] t = m[p];
            m[p] = m[best];
            m[best] = t;
            for (int r = 0; r < 3; r++) {
                if (r == p) continue;
                double f = m[r][p] / m[p][p];
                for (int c = p; c < 4; c++) m[r][c] -= f * m[p][c];
            }
        }
        return new double[] {m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
    }
}
