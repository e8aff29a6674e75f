package com.kovadne.lumisonde.demo;

import com.kovadne.lumisonde.echo.JniEchoCanceller;
import com.kovadne.lumisonde.echo.JniEchoStats;
import java.awt.Color;
import java.util.Locale;
import java.util.Map;
import java.util.Random;
import org.jfree.chart.axis.NumberAxis;
import org.jfree.chart.plot.XYPlot;
import org.jfree.chart.renderer.xy.XYLineAndShapeRenderer;
import org.jfree.data.xy.XYSeries;
import org.jfree.data.xy.XYSeriesCollection;

/**
 * {@code --echo}: the near end's room between its loudspeaker and its microphone, a far-end
 * talker for it to echo, and the echo canceller in the capture path.
 *
 * <p>The far end's voice is what the near end's loudspeaker plays; a room-like response (the
 * direct sound after {@link #DELAY_MS}, reflections decaying by 60 dB over {@link #TAIL_MS}, the
 * whole {@link #GAIN_DB} below the voice) carries it into every captured block on the capture
 * thread. Each block the loudspeaker plays goes to the canceller as its render reference, and the
 * microphone's block, echo and all, through {@code processCapture} before the noise suppressor.
 * The echo is added in the capture path rather than played into the microphone device, so that
 * the loudspeaker-to-microphone delay is the room's alone, as it is for an engine that hands the
 * canceller each block as it plays it.
 */
final class EchoPath implements AutoCloseable {
    static final double DELAY_MS = 80, TAIL_MS = 250, GAIN_DB = -6;
    static final String FAR_TEXT = "Hello from the far end. Can you hear me well? I hear you clearly, and I do not"
            + " hear myself.";
    private static final int RATE = Call.RATE, BLOCK = Call.BLOCK;

    private final short[] farVoice;
    private final int[] offsets;
    private final float[] gains;
    private final float[] history;  // the loudspeaker's last samples, newest at the end
    private final JniEchoCanceller canceller = JniEchoCanceller.create(RATE, 1);
    private final byte[] farBlock = new byte[Call.BLOCK_BYTES], micBlock = new byte[Call.BLOCK_BYTES],
            echoBlock = new byte[Call.BLOCK_BYTES];
    private int farAt;
    private long ns, blocks;
    private volatile JniEchoStats lastStats;

    // Recorded on the capture thread into memory set aside up front.
    final Recording far, echo, echoed, cancelled;

    EchoPath(double seconds, long seed) throws Exception {
        farVoice = farVoice();
        Random random = new Random(seed);
        int delay = (int) Math.round(DELAY_MS * RATE / 1000);
        java.util.List<Integer> at = new java.util.ArrayList<>();
        java.util.List<Double> g = new java.util.ArrayList<>();
        at.add(delay);
        g.add(1.0);
        for (double t = 0.3 + 1.2 * random.nextDouble(); t < TAIL_MS; t += 0.3 + 1.2 * random.nextDouble()) {
            at.add(delay + (int) Math.round(t * RATE / 1000));
            g.add((random.nextBoolean() ? 1 : -1) * 0.45 * Math.pow(10, -3 * t / TAIL_MS) * (0.5 + 0.5 * random.nextDouble()));
        }
        double energy = 0;
        for (double x : g) energy += x * x;
        double scale = Math.sqrt(Math.pow(10, GAIN_DB / 10) / energy);
        offsets = new int[at.size()];
        gains = new float[at.size()];
        for (int k = 0; k < offsets.length; k++) {
            offsets[k] = at.get(k);
            gains[k] = (float) (g.get(k) * scale);
        }
        history = new float[offsets[offsets.length - 1] + BLOCK];
        // The capture runs while the streams settle (up to 6 s) and for the call itself.
        int capacity = (int) ((seconds + 8) * RATE);
        far = new Recording(capacity);
        echo = new Recording(capacity);
        echoed = new Recording(capacity);
        cancelled = new Recording(capacity);
    }

    /** The far-end talker: another espeak-ng voice, its text repeated after a second's pause. */
    private static short[] farVoice() throws Exception {
        Process p = new ProcessBuilder("bash", "-o", "pipefail", "-c", "espeak-ng -v en+f3 -s 150 --stdout \"$0\" | "
                + "sox -t wav - -t raw -r 48000 -c 1 -b 16 -e signed-integer -L -", FAR_TEXT)
                .redirectError(ProcessBuilder.Redirect.DISCARD).start();
        byte[] pcm;
        try (java.io.InputStream in = p.getInputStream()) {
            pcm = in.readAllBytes();
        }
        if (p.waitFor() != 0 || pcm.length == 0) {
            throw new LiveCallDemo.DemoException("espeak-ng | sox failed for the far-end talker (scripts/setup installs both)");
        }
        short[] voice = Pcm.toShorts(pcm);
        return java.util.Arrays.copyOf(voice, voice.length + RATE);
    }

    /**
     * On the capture thread: the loudspeaker plays the far end's next block, whose echo joins the
     * microphone's {@code block}; returns the block with the echo cancelled.
     */
    byte[] process(byte[] block) {
        long t0 = System.nanoTime();
        System.arraycopy(history, BLOCK, history, 0, history.length - BLOCK);
        int base = history.length - BLOCK;
        for (int i = 0; i < BLOCK; i++) {
            short s = farVoice[(farAt + i) % farVoice.length];
            history[base + i] = s;
            farBlock[2 * i] = (byte) s;
            farBlock[2 * i + 1] = (byte) (s >> 8);
        }
        farAt = (farAt + BLOCK) % farVoice.length;
        for (int i = 0; i < BLOCK; i++) {
            float e = 0;
            for (int k = 0; k < offsets.length; k++) e += gains[k] * history[base + i - offsets[k]];
            short heard = (short) ((block[2 * i] & 0xff) | (block[2 * i + 1] << 8));
            short sum = Pcm.clip(heard + e);
            short echoOnly = Pcm.clip(e);
            micBlock[2 * i] = (byte) sum;
            micBlock[2 * i + 1] = (byte) (sum >> 8);
            echoBlock[2 * i] = (byte) echoOnly;
            echoBlock[2 * i + 1] = (byte) (echoOnly >> 8);
        }
        long t1 = System.nanoTime();
        canceller.analyzeRender(farBlock);
        byte[] out = canceller.processCapture(micBlock);
        ns += System.nanoTime() - t1;
        blocks++;
        if (blocks % 50 == 0) lastStats = canceller.getStats();
        far.append(farBlock);
        echo.append(echoBlock);
        echoed.append(micBlock);
        cancelled.append(out);
        return out;
    }

    @Override
    public void close() {
        canceller.close();
    }

    // --- after the call ------------------------------------------------------------------------

    /**
     * The echo's level in what is sent: the part of {@code sent} that follows the echo (its
     * projection on the echo at the lag that fits best, 0 to 30 ms), over [from, to).
     */
    private static double echoLevelDbfs(short[] echoOnly, short[] sent, int lag, int from, int to) {
        double es = 0, ee = 0;
        int n = 0;
        for (int i = from; i < to && i + lag < sent.length && i < echoOnly.length; i++) {
            es += (double) echoOnly[i] * sent[i + lag];
            ee += (double) echoOnly[i] * echoOnly[i];
            n++;
        }
        if (n == 0 || ee == 0) return -120;
        double power = es * es / ee / n;
        return 10 * Math.log10(Math.max(power, 1e-12) / (32768.0 * 32768.0));
    }

    private static int bestLag(short[] echoOnly, short[] sent) {
        int best = 0;
        double bestScore = -1;
        int to = Math.min(echoOnly.length, RATE * 4);
        for (int lag = 0; lag <= RATE * 30 / 1000; lag++) {
            double es = 0, ss = 0;
            for (int i = 0; i < to && i + lag < sent.length; i++) {
                es += (double) echoOnly[i] * sent[i + lag];
                ss += (double) sent[i + lag] * sent[i + lag];
            }
            double score = ss > 0 ? es * es / ss : 0;
            if (score > bestScore) {
                bestScore = score;
                best = lag;
            }
        }
        return best;
    }

    /** The summary lines: the echo the far end would hear without the canceller, and with it. */
    void summarize(StringBuilder table, Map<String, String> summary) {
        short[] e = echo.samples(), mic = echoed.samples(), out = cancelled.samples();
        int skip = Math.min(e.length, 2 * RATE);  // the canceller's first two seconds: it is still learning
        double without = echoLevelDbfs(e, mic, 0, skip, e.length);
        double with = echoLevelDbfs(e, out, bestLag(e, out), skip, e.length);
        JniEchoStats s = lastStats;
        table.append(String.format(Locale.ROOT, "echo path                          %.0f ms delay, %.0f ms tail, %.0f dB "
                + "(far-end talker through the room into the microphone)%n", DELAY_MS, TAIL_MS, GAIN_DB));
        table.append(String.format(Locale.ROOT, "%-34s %8.1f dBFS%n", "echo heard without the canceller", without));
        table.append(String.format(Locale.ROOT, "%-34s %8.1f dBFS (%.1f dB less; the canceller's own estimate %s)%n",
                "echo heard with the canceller", with, without - with,
                s == null ? "not yet" : String.format(Locale.ROOT, "%.0f dB, delay %d ms",
                        s.getEchoReturnLossEnhancementDb(), s.getDelayMs())));
        table.append(String.format(Locale.ROOT, "  %-32s %8.1f %12.2f%n", "echo canceller (us, % of a core)",
                ns / 1e3 / Math.max(1, blocks), ns / 1e5 / Math.max(1, blocks)));
        summary.put("echo_without_dbfs", String.format(Locale.ROOT, "%.2f", without));
        summary.put("echo_with_dbfs", String.format(Locale.ROOT, "%.2f", with));
        summary.put("echo_reduction_db", String.format(Locale.ROOT, "%.2f", without - with));
        summary.put("echo_core_percent", String.format(Locale.ROOT, "%.3f", ns / 1e5 / Math.max(1, blocks)));
    }

    /** The picture's lane: the echo's level every 100 ms, without the canceller and with it. */
    XYPlot lane(double startS) {
        short[] e = echo.samples(), mic = echoed.samples(), out = cancelled.samples();
        int lag = bestLag(e, out);
        XYSeries without = new XYSeries("echo without the canceller (dBFS)"), with = new XYSeries("echo with it (dBFS)");
        int window = RATE / 10;
        for (int at = 0; at + window <= e.length; at += window) {
            double t = startS + (double) at / RATE;
            without.add(t, Math.max(-90, echoLevelDbfs(e, mic, 0, at, at + window)));
            with.add(t, Math.max(-90, echoLevelDbfs(e, out, lag, at, at + window)));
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
}
