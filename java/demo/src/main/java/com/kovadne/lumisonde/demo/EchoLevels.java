package com.kovadne.lumisonde.demo;

import java.awt.Color;
import org.jfree.chart.axis.NumberAxis;
import org.jfree.chart.plot.XYPlot;
import org.jfree.chart.renderer.xy.XYLineAndShapeRenderer;
import org.jfree.data.xy.XYSeries;
import org.jfree.data.xy.XYSeriesCollection;

/**
 * {@code --echo}: how loud the far-end talker's echo is in what the near end sends, without the
 * voice processor and with it. Arithmetic on the recordings only: the report prints it.
 */
final class EchoLevels {
    private static final int RATE = Call.RATE;
    /** How far the processed capture's alignment on the echo may stray from the near end's: a millisecond either way. */
    static final int SEARCH = RATE / 1000;

    private EchoLevels() {}

    /**
     * The echo in the microphone: the microphone as it was, less the near-end talker's own signal,
     * which the server mixed into it unchanged but for a gain, starting at sample {@code lag}. The
     * talker is followed block by block (10 ms) within {@link #TRACK} samples of the last block's
     * place, and searched for within {@link #GAP} when it is lost there: a gap in its stream
     * moves the rest of it later. The gain is the least-squares fit over the whole call.
     */
    static short[] inMicrophone(short[] microphone, short[] talker, int lag) {
        double[] mic = Report.toDouble(microphone), talk = Report.toDouble(talker);
        int blocks = (talk.length + BLOCK - 1) / BLOCK;
        int[] lags = new int[blocks];
        int current = lag;
        double cross = 0, self = 0;
        for (int b = 0; b < blocks; b++) {
            int from = b * BLOCK, n = Math.min(BLOCK, talk.length - from);
            double energy = 0;
            for (int i = from; i < from + n; i++) energy += talk[i] * talk[i];
            if (energy > 0) {
                int[] found = fit(talk, from, n, mic, current, TRACK, energy);
                // The white noise in the talker's signal makes its own place stand out: far off
                // it the two hardly correlate, while the echo and the noise leave it above 0.5.
                if (found[1] < 500) found = fit(talk, from, n, mic, current, GAP, energy);
                current = found[0];
                double c = 0;
                for (int i = from; i < from + n; i++) {
                    int j = i + current;
                    if (j >= 0 && j < mic.length) c += talk[i] * mic[j];
                }
                cross += c;
                self += energy;
            }
            lags[b] = current;
        }
        double gain = self > 0 ? cross / self : 0;
        short[] echo = microphone.clone();
        for (int i = 0; i < talk.length; i++) {
            int j = i + lags[i / BLOCK];
            if (j >= 0 && j < echo.length) echo[j] = Pcm.clip(mic[j] - gain * talk[i]);
        }
        return echo;
    }

    /** Blocks of 10 ms; the talker followed within 8 samples of its last place, and found again within 50 ms. */
    private static final int BLOCK = Call.BLOCK, TRACK = 8, GAP = RATE / 20;

    /**
     * The lag within {@code range} of {@code around} at which {@code mic} follows talk[from, from + n)
     * best, and their correlation there in thousandths.
     */
    private static int[] fit(double[] talk, int from, int n, double[] mic, int around, int range, double energy) {
        double[] c = Correlation.direct(2 * range + 1, talk, from, n, mic, from + around - range);
        int best = 0;
        for (int m = 1; m < c.length; m++) if (c[m] > c[best]) best = m;
        int lag = around - range + best;
        double power = 0;
        for (int i = from; i < from + n; i++) {
            int j = i + lag;
            if (j >= 0 && j < mic.length) power += mic[j] * mic[j];
        }
        return new int[] {lag, power > 0 ? (int) Math.round(1000 * c[best] / Math.sqrt(energy * power)) : 0};
    }

    /**
     * The echo's level in {@code signal} over {@code echo}'s samples [from, to), in dBFS: the part
     * of {@code signal} that follows the echo (its projection on it), {@code signal} read
     * {@code offset} samples later.
     */
    static double levelDbfs(short[] echo, short[] signal, int offset, int from, int to) {
        double es = 0, ee = 0;
        int n = 0;
        for (int i = Math.max(from, -offset); i < to && i < echo.length && i + offset < signal.length; i++) {
            es += (double) echo[i] * signal[i + offset];
            ee += (double) echo[i] * echo[i];
            n++;
        }
        if (n == 0 || ee == 0) return -120;
        return SpeechLevel.dbfs(es * es / ee / n);
    }

    /**
     * Where, within {@link #SEARCH} of {@code offset}, the most of the echo's rest follows it in
     * {@code signal} (the processor's delay as the near end shows it, give or take a stray
     * millisecond of its own): the lag of the largest echo level, so that the figure errs high.
     */
    static int loudestLag(short[] echo, short[] signal, int offset, int from, int to) {
        from = Math.max(0, from);
        to = Math.min(to, echo.length);
        if (to <= from) return offset;
        double[] c = Correlation.correlate(2 * SEARCH + 1, new Correlation.Term(Report.toDouble(echo), from, 1, to - from,
                Report.toDouble(signal), from + offset - SEARCH, 1));
        int best = 0;
        for (int m = 1; m < c.length; m++) if (Math.abs(c[m]) > Math.abs(c[best])) best = m;
        return offset - SEARCH + best;
    }

    /**
     * The picture's lane: the echo's level every 100 ms of the microphone, without the processor
     * and with it ({@code processed} read {@code offset} later), on the picture's time axis (the
     * microphone's first sample at 0). Over 100 ms the near end's own speech leaks into the
     * projection some 25 dB under its level, so that while both talk the lane shows no less.
     */
    static XYPlot lane(short[] echo, short[] processed, int offset) {
        XYSeries without = new XYSeries("echo without the processor (dBFS)"), with = new XYSeries("echo with it (dBFS)");
        int window = RATE / 10;
        for (int at = 0; at + window <= echo.length; at += window) {
            double t = (double) at / RATE;
            without.add(t, Math.max(-90, powerDbfs(echo, at, at + window)));
            with.add(t, Math.max(-90, levelDbfs(echo, processed, offset, at, at + window)));
        }
        XYSeriesCollection data = new XYSeriesCollection(without);
        data.addSeries(with);
        NumberAxis level = new NumberAxis("echo dBFS");
        level.setRange(-90, 0);
        XYLineAndShapeRenderer line = new XYLineAndShapeRenderer(true, false);
        line.setSeriesPaint(0, new Color(0xc05621));
        line.setSeriesPaint(1, new Color(0x2c7a7b));
        return new XYPlot(data, null, level, line);
    }

    /** The plain level of x[from, to) in dBFS. */
    static double powerDbfs(short[] x, int from, int to) {
        double s = 0;
        int n = 0;
        for (int i = Math.max(0, from); i < Math.min(to, x.length); i++, n++) s += (double) x[i] * x[i];
        return n == 0 ? -120 : SpeechLevel.dbfs(s / n);
    }
}
