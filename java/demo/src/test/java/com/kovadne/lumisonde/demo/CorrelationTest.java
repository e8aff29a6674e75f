package com.kovadne.lumisonde.demo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.Random;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class CorrelationTest {
    /** The sums that {@link Correlation} computes, one by one. */
    private static double[] sums(int lags, Correlation.Term... terms) {
        double[] out = new double[lags];
        for (Correlation.Term t : terms) {
            for (int m = 0; m < lags; m++) {
                for (int q = 0; q < t.aCount(); q++) {
                    long j = t.bFrom() + (long) t.bStride() * (q + m);
                    if (j >= 0 && j < t.b().length) out[m] += t.a()[t.aFrom() + t.aStride() * q] * t.b()[(int) j];
                }
            }
        }
        return out;
    }

    private static double[] random(int n, long seed) {
        Random r = new Random(seed);
        double[] x = new double[n];
        for (int i = 0; i < n; i++) x[i] = r.nextGaussian() * 3000;
        return x;
    }

    // One block (a shorter than the range) and many (a far longer), b running out or starting
    // before its first sample, strided terms as the per-window search uses them, a single lag.
    @ParameterizedTest(name = "a {0} every {1}, {2} lags from b[{3}], b of {4}, {5} terms")
    @CsvSource({
        "1000, 1, 2001, 0, 3000, 1",
        "50000, 1, 100, 17, 50100, 1",
        "50000, 1, 100, -250, 40000, 1",
        "20000, 1, 8801, -800, 30000, 1",
        "1000, 12, 2001, -11996, 60000, 3",
        "7, 1, 1, 3, 12, 1",
    })
    void correlateEqualsTheSumsOneByOne(int aCount, int stride, int lags, int bFrom, int bLength, int terms) {
        double[] a = random(aCount * stride + 8 * terms, 1), b = random(bLength, 2);
        Correlation.Term[] t = new Correlation.Term[terms];
        for (int k = 0; k < terms; k++) t[k] = new Correlation.Term(a, 4 * k, stride, aCount, b, bFrom + 4 * k, stride);
        double[] expected = sums(lags, t), got = Correlation.correlate(lags, t);
        double scale = 0;
        for (double v : expected) scale = Math.max(scale, Math.abs(v));
        assertEquals(lags, got.length);
        for (int m = 0; m < lags; m++) assertEquals(expected[m], got[m], scale * 1e-10, "lag " + m);
        if (stride == 1 && terms == 1) {
            // The direct sums run over q in order as the one-by-one sums do: equal to the last bit.
            assertArrayEquals(expected, Correlation.direct(lags, a, 0, aCount, b, bFrom));
        }
    }
}
