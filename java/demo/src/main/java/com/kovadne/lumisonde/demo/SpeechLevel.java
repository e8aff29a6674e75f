package com.kovadne.lumisonde.demo;

/**
 * The active speech level of a recording, after ITU-T P.56's method B, as the library's gain
 * control aims at it: the mean power over the samples where the talker is active, "active" meaning
 * that the envelope (|x| smoothed twice with a 30 ms time constant, held for 200 ms) is above a
 * threshold that sits 15.9 dB below the level of what it lets through. Pauses and the noise in
 * them do not count. Levels in dBFS against a full-scale square wave (a full-scale sine is at
 * -3 dBFS).
 */
final class SpeechLevel {
    private static final int RATE = Call.RATE;
    private static final double STEP_DB = 0.25, MARGIN_DB = 15.9, FLOOR_DB = -120;

    private SpeechLevel() {}

    /** The active speech level of x[from, to) in dBFS; -120 for silence. */
    static double activeDbfs(short[] x, int from, int to) {
        from = Math.max(0, from);
        to = Math.min(to, x.length);
        int n = to - from;
        if (n <= 0) return FLOOR_DB;
        double g = Math.exp(-1.0 / (0.03 * RATE));
        int hold = (int) (0.2 * RATE);
        double[] env = new double[n];
        double p = 0, q = 0;
        for (int i = 0; i < n; i++) {
            p = g * p + (1 - g) * Math.abs(x[from + i]);
            q = g * q + (1 - g) * p;
            env[i] = q;
        }
        // The hangover: the envelope's maximum over the last 200 ms, by a monotonic queue.
        int[] queue = new int[n];
        int head = 0, tail = 0;
        int bands = (int) (-FLOOR_DB / STEP_DB) + 1;
        double[] energy = new double[bands];
        long[] count = new long[bands];
        double total = 0;
        for (int i = 0; i < n; i++) {
            while (tail > head && env[queue[tail - 1]] <= env[i]) tail--;
            queue[tail++] = i;
            while (queue[head] + hold < i) head++;
            double held = env[queue[head]];
            double v = x[from + i];
            total += v * v;
            double b = Math.floor(-20 * Math.log10(Math.max(held, 1e-12) / 32768.0) / STEP_DB);
            if (b < 0 || b >= bands) continue;
            energy[(int) b] += v * v;
            count[(int) b]++;
        }
        // Thresholds from the top down, until the level they let through is 15.9 dB above them.
        double e = 0;
        long c = 0;
        for (int b = 0; b < bands; b++) {
            e += energy[b];
            c += count[b];
            if (c == 0 || e <= 0) continue;
            double thresholdDb = -(b + 1) * STEP_DB;
            double levelDb = dbfs(e / c);
            if (levelDb - thresholdDb >= MARGIN_DB) return levelDb;
        }
        return total > 0 ? dbfs(total / n) : FLOOR_DB;
    }

    /** A mean power in 16-bit units squared, in dBFS (at least -120). */
    static double dbfs(double power) {
        return Math.max(FLOOR_DB, 10 * Math.log10(Math.max(power, 1e-30) / (32768.0 * 32768.0)));
    }
}
