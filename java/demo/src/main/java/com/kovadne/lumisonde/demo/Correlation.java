package com.kovadne.lumisonde.demo;

import java.util.concurrent.ConcurrentHashMap;

/**
 * Cross-correlation over a bounded range of lags, every lag at once, by FFT. The first sequence
 * is cut into blocks and each block is correlated with the part of the second that it can meet
 * within the range, so the cost grows with the length times the log of the block (a few times
 * the range), not with the length times the range as lag-by-lag dot products do.
 */
final class Correlation {
    private Correlation() {}

    /**
     * One pair of strided sequences: {@code a(q) = a[aFrom + aStride * q]} for q in [0, aCount),
     * and {@code b(t) = b[bFrom + bStride * t]}, zero outside b's bounds.
     */
    record Term(double[] a, int aFrom, int aStride, int aCount, double[] b, int bFrom, int bStride) {}

    /** The transforms are at least this long, so that a short range does not make many tiny ones. */
    private static final int MIN_FFT = 4096;

    /**
     * For m in [0, lags): the sum over the terms of the sum over q of {@code a(q) * b(q + m)}.
     * Equal to the direct sums up to rounding (relative 1e-12 or so).
     */
    static double[] correlate(int lags, Term... terms) {
        double[] out = new double[Math.max(0, lags)];
        if (lags <= 0) return out;
        int longest = 0;
        for (Term t : terms) longest = Math.max(longest, t.aCount());
        if (longest == 0) return out;
        // A block of a meets b over its own length plus the range: the transform holds both
        // without wrapping round. One block when a is short; else blocks of at least the range.
        int n = powerOfTwo(Math.min(Math.max(2 * lags, MIN_FFT), longest + lags - 1));
        int block = n - lags + 1;
        double[] re = new double[n], im = new double[n];
        double[] accRe = new double[n], accIm = new double[n];
        for (Term t : terms) {
            for (int start = 0; start < t.aCount(); start += block) {
                int count = Math.min(block, t.aCount() - start);
                // Both real sequences in one complex transform: a block in the real part, b's in the imaginary.
                for (int i = 0; i < n; i++) {
                    re[i] = i < count ? t.a()[t.aFrom() + t.aStride() * (start + i)] : 0;
                    long j = t.bFrom() + (long) t.bStride() * (start + i);
                    im[i] = j >= 0 && j < t.b().length ? t.b()[(int) j] : 0;
                }
                fft(re, im, false);
                // With W = conj Z(-k): A = (Z + W) / 2 and B = (Z - W) / 2i; the block's
                // correlation has the spectrum conj(A) * B, summed here over blocks and terms.
                for (int k = 0; k < n; k++) {
                    int nk = (n - k) & (n - 1);
                    double zr = re[k], zi = im[k], wr = re[nk], wi = -im[nk];  // w = conj Z(-k)
                    double ar = (zr + wr) / 2, ai = -(zi + wi) / 2;             // conj A(k)
                    double br = (zi - wi) / 2, bi = -(zr - wr) / 2;             // B(k)
                    accRe[k] += ar * br - ai * bi;
                    accIm[k] += ar * bi + ai * br;
                }
            }
        }
        fft(accRe, accIm, true);
        for (int m = 0; m < lags; m++) out[m] = accRe[m] / n;
        return out;
    }

    /**
     * The same sums for one pair with strides 1, directly: cheaper than the transforms for a few
     * lags. Each lag's sum runs over q in order, as a plain dot product's does.
     */
    static double[] direct(int lags, double[] a, int aFrom, int aCount, double[] b, int bFrom) {
        double[] out = new double[Math.max(0, lags)];
        // Where every lag's b(q + m) is inside b the lags go innermost (independent sums, which
        // the compiler can vectorise); at the edges each is checked.
        int inFrom = Math.max(0, Math.min(aCount, -bFrom));
        int inTo = Math.max(inFrom, Math.min(aCount, b.length - bFrom - lags + 1));
        for (int q = 0; q < aCount; q++) {
            double x = a[aFrom + q];
            int at = bFrom + q;
            if (q >= inFrom && q < inTo) {
                for (int m = 0; m < lags; m++) out[m] += x * b[at + m];
            } else {
                for (int m = 0; m < lags; m++) if (at + m >= 0 && at + m < b.length) out[m] += x * b[at + m];
            }
        }
        return out;
    }

    private static int powerOfTwo(int atLeast) {
        return atLeast <= 1 ? 1 : Integer.highestOneBit(atLeast - 1) << 1;
    }

    /**
     * The twiddles of the transform of each size, computed once: those of the stage whose blocks
     * are 2h long at [h, 2h), in order, so that a stage reads them one after the other.
     */
    private static final ConcurrentHashMap<Integer, double[][]> TWIDDLES = new ConcurrentHashMap<>();

    /** In place, radix 2; {@code re.length} a power of two. The inverse is not scaled. */
    private static void fft(double[] re, double[] im, boolean inverse) {
        int n = re.length;
        for (int i = 1, j = 0; i < n; i++) {
            int bit = n >> 1;
            for (; (j & bit) != 0; bit >>= 1) j ^= bit;
            j ^= bit;
            if (i < j) {
                double t = re[i];
                re[i] = re[j];
                re[j] = t;
                t = im[i];
                im[i] = im[j];
                im[j] = t;
            }
        }
        double[][] w = TWIDDLES.computeIfAbsent(n, size -> {
            double[] cos = new double[size], sin = new double[size];
            for (int h = 1; h < size; h <<= 1) {
                for (int k = 0; k < h; k++) {
                    cos[h + k] = Math.cos(Math.PI * k / h);
                    sin[h + k] = -Math.sin(Math.PI * k / h);
                }
            }
            return new double[][] {cos, sin};
        });
        double[] cos = w[0], sin = w[1];
        double sign = inverse ? -1 : 1;
        for (int half = 1; half < n; half <<= 1) {
            for (int i = 0; i < n; i += 2 * half) {
                for (int k = 0; k < half; k++) {
                    double c = cos[half + k], s = sign * sin[half + k];
                    int p = i + k, q = p + half;
                    double tr = re[q] * c - im[q] * s, ti = re[q] * s + im[q] * c;
                    re[q] = re[p] - tr;
                    im[q] = im[p] - ti;
                    re[p] += tr;
                    im[p] += ti;
                }
            }
        }
    }
}
