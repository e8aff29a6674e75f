package com.kovadne.lumisonde.demo;

import com.kovadne.lumisonde.voice.JniVoiceStats;
import java.awt.BasicStroke;
import java.awt.Color;
import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Objects;
import java.util.stream.IntStream;
import javax.sound.sampled.AudioFileFormat;
import javax.sound.sampled.AudioFormat;
import javax.sound.sampled.AudioInputStream;
import javax.sound.sampled.AudioSystem;
import org.jfree.chart.ChartUtils;
import org.jfree.chart.JFreeChart;
import org.jfree.chart.axis.NumberAxis;
import org.jfree.chart.plot.CombinedDomainXYPlot;
import org.jfree.chart.plot.XYPlot;
import org.jfree.chart.renderer.xy.XYLineAndShapeRenderer;
import org.jfree.chart.renderer.xy.XYStepRenderer;
import org.jfree.data.xy.XYSeries;
import org.jfree.data.xy.XYSeriesCollection;

/** The end of the call: alignment and quality, the summary table, the WAV files and the picture. */
final class Report {
    private static final int RATE = Call.RATE;

    private Report() {}

    /**
     * The latest the clean speech may start in a recording: the streams settle for up to 6 s before
     * the talker starts, and with --echo the far end talks alone for 2 s before that.
     */
    static final int MAX_LAG = 8 * RATE;

    /** Where a recording lines up with the clean speech, and how alike the two are there. */
    record Match(int lagSamples, double snrDb, double correlation) {}

    static void write(Path out, short[] clean, Call.Result r, int jitterMs, double loss) throws IOException {
        StatusLine progress = r.analysis != null ? r.analysis : StatusLine.onStandardOutput();
        Steps steps = new Steps(progress, clean.length > 0 ? 8 : 0);
        short[] microphone = r.microphone.samples(), processed = r.processed.samples(), received = r.received.samples();
        wav(out.resolve("microphone.wav"), microphone);
        wav(out.resolve("processed.wav"), processed);
        if (clean.length > 0) {
            wav(out.resolve("clean.wav"), clean);
            wav(out.resolve("received.wav"), received);
        }

        Map<String, String> summary = new LinkedHashMap<>();
        StringBuilder table = new StringBuilder("\n== call summary (jitter " + jitterMs + " ms, loss "
                + fmt(loss * 100, 1) + " %, FEC " + (r.fec ? "on" : "off") + (r.dtx ? ", DTX on" : "") + ")\n");
        // The picture's time 0 is the microphone's first sample; the clean speech sits where it was captured.
        double cleanAt = 0;
        Match cap = null, den = null;
        if (clean.length > 0) {
            table.append(String.format(Locale.ROOT, "%-34s %8s %12s%n", "against the clean speech", "SNR dB", "correlation"));
            steps.next("aligning with the clean speech");
            cap = match(clean, microphone);
            steps.next("aligning with the clean speech");
            den = match(clean, processed);
            steps.next("aligning with the clean speech");
            Match rec = match(clean, received);
            cleanAt = (double) cap.lagSamples / RATE;
            row(table, summary, "microphone", "at the microphone (noisy)", cap);
            row(table, summary, "processed", "after the voice processor", den);
            row(table, summary, "received", "played at the far end", rec);
            // The playout delay changes during the call: one alignment per quarter second follows it.
            steps.next("aligning each quarter second");
            List<Window> far = perWindow(clean, received, rec.lagSamples);
            steps.next("aligning each quarter second");
            List<Window> near = perWindow(clean, processed, den.lagSamples);
            steps.next("aligning each quarter second");
            List<Window> path = perWindow(processed, received, rec.lagSamples - den.lagSamples);
            steps.next("aligning each quarter second");
            List<Window> codec = perWindow(processed, r.codecOnly, (int) Math.round(r.codecDelayMs * RATE / 1000));
            table.append(String.format(Locale.ROOT, "%-34s %8s %12s%n", "aligned per 250 ms (speech only)", "SNR dB",
                    "correlation"));
            windowRow(table, summary, "processed_aligned", "  after the voice processor", near);
            windowRow(table, summary, "received_aligned", "  played at the far end", far);
            windowRow(table, summary, "transmission_aligned", "  far end against the processed", path);
            windowRow(table, summary, "codec_only_aligned", "  codec alone against the processed", codec);
            Latency.MouthToEar heard = Latency.mouthToEar(r.microphone, cap, r.received, rec, clean.length, far);
            double[] perWindowMs = heard.perWindowMs();
            table.append(String.format(Locale.ROOT, "%-34s %8.0f ms (%d windows, %.0f to %.0f; one alignment %.0f)%n",
                    "mouth-to-ear latency", heard.ms(), heard.timed().size(), min(perWindowMs), max(perWindowMs),
                    heard.oneAlignmentMs()));
            summary.put("mouth_to_ear_ms", fmt(heard.ms(), 1));
            summary.put("mouth_to_ear_one_alignment_ms", fmt(heard.oneAlignmentMs(), 1));
            summary.put("mouth_to_ear_first_sample_ms", fmt(heard.firstSampleMs(), 1));
            steps.next("the latency budget");
            double processorMs = Latency.processorMs(r.microphone, cap, r.processed, den, clean.length);
            summary.put("processor_delay_ms", fmt(processorMs, 1));
            Latency.Budget budget = Latency.budget(r, processorMs, heard.heardAt());
            budget(table, summary, r, budget, heard.ms());
        }
        table.append(String.format(Locale.ROOT, "%-34s %s%n", "sound server", LiveCallDemo.serverName()));
        if (LiveCallDemo.server() != null) summary.put("server", LiveCallDemo.server());
        table.append(String.format(Locale.ROOT, "packets                            %d sent, %d lost on the wire (%.1f %%), "
                        + "%d too late; %d recovered from the next one, %d concealed%n", r.sent, r.lostOnTheWire,
                r.sent > 0 ? 100.0 * r.lostOnTheWire / r.sent : 0, r.late, r.recovered, r.concealed));
        table.append(String.format(Locale.ROOT, "jitter buffer                      10 ms filled in %d times, 10 ms left out %d times"
                + "%s%n", r.stretched, r.skipped, r.dtx ? ", " + r.silent + " silent packets not sent" : ""));
        int peak = 0;
        for (double[] q : r.queueTimeline) peak = Math.max(peak, (int) q[3]);
        table.append(String.format(Locale.ROOT, "playback queue                     %d buffers dropped, peak level %d%n",
                r.dropped, peak));
        table.append(String.format(Locale.ROOT, "hand-off to the encoding thread    %d blocks dropped%n", r.handOffDropped));
        XYPlot echoLane = voice(out, table, summary, clean, r, cap, den);
        table.append(String.format(Locale.ROOT, "%-34s %8s %12s%n", "cost per 10 ms of audio", "us", "% of a core"));
        long total = 0;
        long blocks = Math.max(1, r.blocks);
        for (Call.Stage s : Call.Stage.values()) {
            long ns = r.stageNs.get(s.ordinal());
            total += ns;
            table.append(String.format(Locale.ROOT, "  %-32s %8.1f %12.2f%n", s.name().toLowerCase(Locale.ROOT),
                    ns / 1e3 / blocks, ns / 1e5 / blocks));
        }
        table.append(String.format(Locale.ROOT, "  %-32s %8.1f %12.2f%n", "resampling and codec", total / 1e3 / blocks,
                total / 1e5 / blocks));
        table.append("  (the voice processor runs inside the capture callback, out of the call's sight: "
                + "scripts/bench measures it)\n");
        table.append("files: ").append(out.toAbsolutePath()).append("/{clean,microphone,processed,received}.wav")
                .append(r.farTalker != null ? ", {farend,echo}.wav" : "").append(", call.png\n");
        progress.end(String.format(Locale.ROOT, "analysed the recordings in %.1f s", progress.elapsedS()));
        System.out.print(table);

        summary.put("packets_sent", Integer.toString(r.sent));
        summary.put("packets_lost", Integer.toString(r.lostOnTheWire));
        summary.put("packets_concealed", Integer.toString(r.concealed));
        summary.put("packets_recovered", Integer.toString(r.recovered));
        summary.put("packets_late", Integer.toString(r.late));
        summary.put("buffers_dropped", Integer.toString(r.dropped));
        summary.put("hand_off_dropped", Long.toString(r.handOffDropped));
        summary.put("pipeline_core_percent", fmt(total / 1e5 / blocks, 3));
        StringBuilder text = new StringBuilder();
        summary.forEach((k, v) -> text.append(k).append('=').append(v).append('\n'));
        Files.writeString(out.resolve("summary.txt"), text, StandardCharsets.UTF_8);
        Files.writeString(out.resolve("summary-table.txt"), table, StandardCharsets.UTF_8);

        chart(out.resolve("call.png"), clean, cleanAt, received, r, echoLane);
    }

    /** The processor adapts over the first seconds (its gain, the canceller): its figures are taken from then on. */
    static final int SETTLE = 2 * RATE;

    /**
     * The voice processor's lines: the near end's level in and out (active speech level) and the
     * gain applied; with the far-end talker of --echo, the echo the far end would hear without the
     * processor (in the microphone as it was) and with it (in what the processor gave), and the
     * processor's own measures. Writes the echo's files; returns the picture's echo lane, or null.
     */
    private static XYPlot voice(Path out, StringBuilder table, Map<String, String> summary, short[] clean,
            Call.Result r, Match cap, Match den) throws IOException {
        short[] mic = r.microphone.samples(), processed = r.processed.samples();
        JniVoiceStats v = r.voiceStats;
        // Where the near end's speech sits in the microphone, and how much later the processed
        // capture has it (its own delay and the two streams' start): by the alignments with the
        // clean speech, or without one (--live) by the recordings' times.
        int from, to, offset;
        if (cap != null) {
            from = cap.lagSamples + SETTLE;
            to = cap.lagSamples + clean.length;
            offset = den.lagSamples - cap.lagSamples;
        } else {
            from = Math.min(mic.length, SETTLE);
            to = mic.length;
            offset = mic.length > 0 ? r.processed.indexAt(r.microphone.timeOf(0)) : 0;
        }
        table.append(String.format(Locale.ROOT, "voice processor                    noise suppression on, gain control %s, "
                + "echo cancellation %s%n", r.gainControl ? "on (to " + Call.GAIN_TARGET_DBFS + " dBFS)" : "off",
                r.echo ? "on" : "off"));
        double in = nearLevelIn(clean, mic, cap, from, to), level = SpeechLevel.activeDbfs(processed, from + offset, to + offset);
        double gainNow = v != null ? v.getGainDb() : 0;
        table.append(String.format(Locale.ROOT, "%-34s %8.1f dBFS in, %.1f dBFS out (%+.1f dB); gain applied now %+.1f dB%n",
                "near end's level (active speech)", in, level, level - in, gainNow));
        summary.put("level_in_dbfs", fmt(in, 2));
        summary.put("level_out_dbfs", fmt(level, 2));
        summary.put("level_change_db", fmt(level - in, 2));
        summary.put("gain_db", fmt(gainNow, 2));
        if (r.echo && v != null) {
            summary.put("echo_erle_db", fmt(v.getEchoReturnLossEnhancementDb(), 2));
            summary.put("echo_delay_ms", Integer.toString(v.getEchoDelayMs()));
        }
        if (r.farTalker == null || cap == null) {
            if (r.echo && v != null) {
                table.append(String.format(Locale.ROOT, "%-34s ERLE %.1f dB, echo delay %d ms%n", "echo (the processor's measures)",
                        v.getEchoReturnLossEnhancementDb(), v.getEchoDelayMs()));
            }
            return null;
        }
        short[] echo = EchoLevels.inMicrophone(mic, r.noisy, cap.lagSamples);
        wav(out.resolve("echo.wav"), echo);
        wav(out.resolve("farend.wav"), r.farTalker.samples());
        double without = EchoLevels.powerDbfs(echo, from, to);
        int lag = EchoLevels.loudestLag(echo, processed, offset, from, to);
        double with = EchoLevels.levelDbfs(echo, processed, lag, from, to);
        table.append(String.format(Locale.ROOT, "echo                               room %d ms, %.0f dB (the server's loopback "
                + "from the speaker into the microphone)%n", Room.DELAY_MS, Room.ATTENUATION_DB));
        table.append(String.format(Locale.ROOT, "%-34s %8.1f dBFS%n", "  heard without the processor", without));
        // The gain control moves the echo's rest with the near end: what the canceller and the
        // suppressor took out is the reduction less the near end's change of level.
        double net = without - with + (level - in);
        table.append(String.format(Locale.ROOT, "%-34s %8.1f dBFS (%.1f dB less; %.1f dB at the near end's own gain)%n",
                "  heard with it", with, without - with, net));
        table.append(String.format(Locale.ROOT, "%-34s ERLE %.1f dB, echo delay %d ms, %d reference blocks dropped%n",
                "  the processor's measures", v.getEchoReturnLossEnhancementDb(), v.getEchoDelayMs(),
                v.getRenderBlocksDropped()));
        summary.put("echo_without_dbfs", fmt(without, 2));
        summary.put("echo_with_dbfs", fmt(with, 2));
        summary.put("echo_reduction_db", fmt(without - with, 2));
        summary.put("echo_reduction_at_near_gain_db", fmt(net, 2));
        return EchoLevels.lane(echo, processed, lag);
    }

    /**
     * The near end's active speech level at the microphone: the clean speech's, at the gain the
     * way to the microphone gave it (a least-squares fit: the noise and the echo do not follow it);
     * without clean speech (--live), the microphone's own.
     */
    private static double nearLevelIn(short[] clean, short[] mic, Match cap, int from, int to) {
        if (cap == null) return SpeechLevel.activeDbfs(mic, from, to);
        double cm = 0, cc = 0;
        for (int i = 0; i < clean.length; i++) {
            int j = i + cap.lagSamples;
            if (j < 0 || j >= mic.length) continue;
            cm += (double) clean[i] * mic[j];
            cc += (double) clean[i] * clean[i];
        }
        double gain = cc > 0 ? cm / cc : 1;
        return SpeechLevel.activeDbfs(clean, from - cap.lagSamples, to - cap.lagSamples)
                + 20 * Math.log10(Math.max(Math.abs(gain), 1e-6));
    }

    /** The analysis's steps on its status line: the share done, and the step under way. */
    private static final class Steps {
        private final StatusLine line;
        private final int total;
        private int done;

        Steps(StatusLine line, int total) {
            this.line = line;
            this.total = total;
        }

        void next(String what) {
            line.show(String.format(Locale.ROOT, "analysing the recordings... %2d %% %s", 100 * done++ / total, what));
        }
    }

    private static void row(StringBuilder table, Map<String, String> summary, String key, String label, Match m) {
        table.append(String.format(Locale.ROOT, "%-34s %8.1f %12.3f%n", label, m.snrDb, m.correlation));
        summary.put(key + "_snr_db", fmt(m.snrDb, 2));
        summary.put(key + "_correlation", fmt(m.correlation, 4));
    }

    /** A quarter second of a signal aligned on its own to the reference. */
    record Window(int from, int lag, double snrDb, double correlation) {}

    static final int WINDOW = RATE / 4;
    private static final int WINDOW_LAG_RANGE = RATE / 4;  // the playout delay moves within +-250 ms of the overall one

    /**
     * Aligns each quarter second of {@code reference} that holds speech (a tenth of the average energy at
     * least) on its own in {@code signal}, within {@link #WINDOW_LAG_RANGE} of {@code lag}.
     */
    static List<Window> perWindow(short[] reference, short[] signal, int lag) {
        double[] ref = toDouble(reference), sig = toDouble(signal);
        double sum = 0;
        for (double x : ref) sum += x * x;
        double average = sum / Math.max(1, ref.length);
        // Each window on its own: they share nothing, so they run on the common pool's threads.
        return IntStream.range(0, ref.length / WINDOW).parallel().mapToObj(w -> {
            int from = w * WINDOW;
            double energy = 0;
            for (int i = from; i < from + WINDOW; i++) energy += ref[i] * ref[i];
            if (energy / WINDOW < average / 10) return null;
            Match m = matchWindow(ref, from, WINDOW, sig, lag - WINDOW_LAG_RANGE, lag + WINDOW_LAG_RANGE);
            return m == null ? null : new Window(from, m.lagSamples, m.snrDb, m.correlation);
        }).filter(Objects::nonNull).toList();
    }

    /**
     * The best lag in [lo, hi] for ref[from, from + n) in sig: coarse every 12 samples (with every
     * 4th sample of the window), then exact within 12 of the coarse one.
     */
    static Match matchWindow(double[] ref, int from, int n, double[] sig, int lo, int hi) {
        // The coarse score at lo + 12 m is a sum over j of ref[from + 4j] * sig[from + 4j + lo + 12m]:
        // split by j mod 3, each part is a plain correlation of sequences taken every 12 samples.
        int lags = hi >= lo ? (hi - lo) / 12 + 1 : 0, taken = (n + 3) / 4;
        Correlation.Term[] phases = new Correlation.Term[3];
        for (int p = 0; p < 3; p++) {
            phases[p] = new Correlation.Term(ref, from + 4 * p, 12, taken > p ? (taken - p + 2) / 3 : 0, sig,
                    from + lo + 4 * p, 12);
        }
        int coarse = lo + 12 * argmax(Correlation.correlate(lags, phases));
        int best = coarse - 12 + argmax(Correlation.direct(25, ref, from, n, sig, from + coarse - 12));
        double cs = 0, ss = 0, cc = 0, sumC = 0, sumS = 0;
        int count = 0;
        for (int i = from; i < from + n; i++) {
            int j = i + best;
            if (j < 0 || j >= sig.length) continue;
            double x = ref[i], y = sig[j];
            cs += x * y;
            ss += y * y;
            cc += x * x;
            sumC += x;
            sumS += y;
            count++;
        }
        if (count < n / 2 || ss == 0 || cc == 0) return null;
        double gain = cs / ss;
        double error = cc - 2 * gain * cs + gain * gain * ss;
        double cov = cs - sumC * sumS / count, varC = cc - sumC * sumC / count, varS = ss - sumS * sumS / count;
        return new Match(best, 10 * Math.log10(cc / Math.max(error, 1e-9)), cov / Math.sqrt(varC * varS));
    }

    /** The first index of the largest value; 0 for none. */
    private static int argmax(double[] v) {
        int best = 0;
        for (int i = 1; i < v.length; i++) if (v[i] > v[best]) best = i;
        return best;
    }

    private static void windowRow(StringBuilder table, Map<String, String> summary, String key, String label,
            List<Window> windows) {
        double snr = windows.stream().mapToDouble(Window::snrDb).average().orElse(Double.NaN);
        double corr = windows.stream().mapToDouble(Window::correlation).average().orElse(Double.NaN);
        table.append(String.format(Locale.ROOT, "%-34s %8.1f %12.3f   (%d windows)%n", label, snr, corr, windows.size()));
        summary.put(key + "_snr_db", fmt(snr, 2));
        summary.put(key + "_correlation", fmt(corr, 4));
    }

    /** The latency budget's lines, against the measured mouth-to-ear time {@code heardMs}. */
    private static void budget(StringBuilder table, Map<String, String> summary, Call.Result r, Latency.Budget budget,
            double heardMs) {
        double sum = budget.sumMs();
        table.append("latency budget (means)                  ms\n");
        String[][] rows = {
            {"capture", "  capture (stream, its 10 ms block)", fmt(budget.captureMs(), 1)},
            {"packetisation", "  packetisation (20 ms packets)", fmt(budget.packetisationMs(), 1)},
            {"codec", "  processor, resampling, look-ahead", fmt(budget.codecMs(), 1)},
            {"network", "  network (as simulated)", fmt(budget.networkMs(), 1)},
            {"jitter_buffer", "  jitter buffer", fmt(budget.jitterBufferMs(), 1)},
            {"playback_queue", "  playback queue", fmt(budget.playbackQueueMs(), 1)},
            {"device", "  device (queue to the far end)", fmt(budget.deviceMs(), 1)},
            {"sum", "  sum", fmt(sum, 1)},
        };
        for (String[] row : rows) {
            table.append(String.format(Locale.ROOT, "%-34s %8s%n", row[1], row[2]));
            summary.put("budget_" + row[0] + "_ms", row[2]);
        }
        table.append(String.format(Locale.ROOT, "  %-32s %8.1f (measured mouth-to-ear %.1f)%n", "sum minus measured",
                sum - heardMs, heardMs));
        table.append(String.format(Locale.ROOT, "  streams' own latency (means): microphone %.1f ms, far end %.1f ms, its "
                        + "monitor %.1f ms (0: not reported)%n", r.micLatency.frames() * 1000.0 / RATE,
                r.farEndLatency.frames() * 1000.0 / RATE, r.earLatency.frames() * 1000.0 / RATE));
        summary.put("stream_latency_microphone_ms", fmt(r.micLatency.frames() * 1000.0 / RATE, 1));
        summary.put("stream_latency_far_end_ms", fmt(r.farEndLatency.frames() * 1000.0 / RATE, 1));
        summary.put("stream_latency_monitor_ms", fmt(r.earLatency.frames() * 1000.0 / RATE, 1));
    }

    private static double min(double[] v) {
        return Arrays.stream(v).min().orElse(Double.NaN);
    }

    private static double max(double[] v) {
        return Arrays.stream(v).max().orElse(Double.NaN);
    }

    private static String fmt(double v, int digits) {
        return String.format(Locale.ROOT, "%." + digits + "f", v);
    }

    /**
     * Aligns {@code signal} to {@code clean} by cross-correlation (coarse at 4 kHz over -200 ms to
     * {@link #MAX_LAG}, then exact within 0.5 ms of the coarse lag), then compares them where they overlap: SNR
     * after the best gain, and Pearson correlation.
     */
    static Match match(short[] clean, short[] signal) {
        if (signal.length == 0) return new Match(0, Double.NEGATIVE_INFINITY, 0);
        int step = 12;
        double[] c = decimate(clean, step), s = decimate(signal, step);
        int lo = -RATE / 5 / step, hi = Math.min(s.length - 1, MAX_LAG / step);
        int coarse = 0;
        if (hi >= lo) {
            coarse = step * (lo + argmax(Correlation.correlate(hi - lo + 1,
                    new Correlation.Term(c, 0, 1, c.length, s, lo, 1))));
        }
        double[] cf = toDouble(clean), sf = toDouble(signal);
        int best = coarse - 2 * step
                + argmax(Correlation.direct(4 * step + 1, cf, 0, cf.length, sf, coarse - 2 * step));
        double cs = 0, ss = 0, cc = 0, sumC = 0, sumS = 0;
        int n = 0;
        for (int i = Math.max(0, -best); i < cf.length && i + best < sf.length; i++) {
            double x = cf[i], y = sf[i + best];
            cs += x * y;
            ss += y * y;
            cc += x * x;
            sumC += x;
            sumS += y;
            n++;
        }
        if (n == 0 || ss == 0 || cc == 0) return new Match(best, Double.NEGATIVE_INFINITY, 0);
        double gain = cs / ss;
        double error = cc - 2 * gain * cs + gain * gain * ss;
        double snr = 10 * Math.log10(cc / Math.max(error, 1e-9));
        double cov = cs - sumC * sumS / n, varC = cc - sumC * sumC / n, varS = ss - sumS * sumS / n;
        return new Match(best, snr, cov / Math.sqrt(varC * varS));
    }

    private static double[] decimate(short[] x, int step) {
        double[] out = new double[x.length / step];
        for (int i = 0; i < out.length; i++) {
            double sum = 0;
            for (int k = 0; k < step; k++) sum += x[i * step + k];
            out[i] = sum / step;
        }
        return out;
    }

    static double[] toDouble(short[] x) {
        double[] out = new double[x.length];
        for (int i = 0; i < x.length; i++) out[i] = x[i];
        return out;
    }

    static void wav(Path file, short[] samples) throws IOException {
        byte[] bytes = new byte[samples.length * 2];
        ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().put(samples);
        AudioFormat format = new AudioFormat(RATE, 16, 1, true, false);
        try (AudioInputStream in = new AudioInputStream(new ByteArrayInputStream(bytes), format, samples.length)) {
            AudioSystem.write(in, AudioFileFormat.Type.WAVE, file.toFile());
        }
    }

    /** Waveforms of clean, captured and received speech above the playback queue's level with drops marked. */
    private static void chart(Path file, short[] clean, double cleanAt, short[] received, Call.Result r, XYPlot echoLane)
            throws IOException {
        NumberAxis time = new NumberAxis("seconds since the microphone's first sample");
        CombinedDomainXYPlot plot = new CombinedDomainXYPlot(time);
        plot.setGap(8);
        long t0 = r.microphone.firstNs();
        if (clean.length > 0) plot.add(waveform("clean speech", clean, cleanAt, new Color(0x2b6cb0)), 2);
        plot.add(waveform(clean.length > 0 ? "at the microphone (noisy)" : "at the microphone", r.microphone.samples(), 0,
                new Color(0x9b2c2c)), 2);
        if (echoLane != null) plot.add(echoLane, 1);  // --echo
        if (r.gainControl) plot.add(gainLane(r, (r.timelineStartNs - t0) * 1e-9), 1);
        plot.add(waveform("after the voice processor", r.processed.samples(), (r.processed.firstNs() - t0) * 1e-9,
                new Color(0x2f855a)), 2);
        if (received.length > 0) {
            plot.add(waveform("at the far end", received, (r.received.firstNs() - t0) * 1e-9, new Color(0x6b46c1)), 2);
        }

        // The waiting at the far end, in ms: each packet's time in the jitter buffer, the buffer's
        // target, and the audio waiting in the playback queue (5 ms a buffer), drops marked.
        XYSeries buffered = new XYSeries("jitter-buffer delay (ms)"), target = new XYSeries("jitter-buffer target (ms)");
        Call.Timing timing = r.timing;
        for (int seq = 0; seq < timing.how.length; seq++) {
            if (timing.how[seq] != Call.Timing.DECODED) continue;
            double at = (timing.outNs[seq] - t0) * 1e-9;
            buffered.add(at, (timing.outNs[seq] - timing.arrivalNs[seq]) * 1e-6);
            target.add(at, timing.targetNs[seq] * 1e-6);
        }
        XYSeries level = new XYSeries("playback queue (ms)"), drops = new XYSeries("buffers dropped");
        double lastDrops = 0;
        double queueAt = (r.timelineStartNs - t0) * 1e-9;
        for (double[] q : r.queueTimeline) {
            level.add(queueAt + q[0], q[1] * Call.PLAY_NS * 1e-6);
            if (q[2] > lastDrops) drops.add(queueAt + q[0], q[1] * Call.PLAY_NS * 1e-6);
            lastDrops = q[2];
        }
        XYSeriesCollection delays = new XYSeriesCollection(buffered);
        delays.addSeries(target);
        XYLineAndShapeRenderer delayLines = new XYLineAndShapeRenderer(true, false);
        delayLines.setSeriesPaint(0, new Color(0xb7791f));
        delayLines.setSeriesPaint(1, new Color(0x718096));
        XYPlot waiting = new XYPlot(delays, null, new NumberAxis("waiting (ms)"), delayLines);
        waiting.setDataset(1, new XYSeriesCollection(level));
        XYStepRenderer levelLine = new XYStepRenderer();
        levelLine.setSeriesPaint(0, new Color(0x2d3748));
        waiting.setRenderer(1, levelLine);
        XYLineAndShapeRenderer dropMarks = new XYLineAndShapeRenderer(false, true);
        dropMarks.setSeriesPaint(0, Color.RED);
        waiting.setDataset(2, new XYSeriesCollection(drops));
        waiting.setRenderer(2, dropMarks);
        plot.add(waiting, 2);

        // In memory: a cache file would be registered for deletion at exit, which fails when a
        // Ctrl-C has already begun the shutdown.
        javax.imageio.ImageIO.setUseCache(false);
        JFreeChart chart = new JFreeChart("A call through libnative-pellucast", JFreeChart.DEFAULT_TITLE_FONT, plot, true);
        chart.setBackgroundPaint(Color.WHITE);
        ChartUtils.saveChartAsPNG(file.toFile(), chart, 1400, 1000);
    }

    /** The gain the processor's gain control applied, as the call read it every quarter second. */
    private static XYPlot gainLane(Call.Result r, double startS) {
        XYSeries gain = new XYSeries("gain control (dB)");
        for (double[] g : r.voiceTimeline) gain.add(startS + g[0], g[1]);
        NumberAxis db = new NumberAxis("gain dB");
        db.setAutoRangeIncludesZero(true);
        XYStepRenderer line = new XYStepRenderer();
        line.setSeriesPaint(0, new Color(0x805ad5));
        return new XYPlot(new XYSeriesCollection(gain), null, db, line);
    }

    private static XYPlot waveform(String name, short[] samples, double startS, Color color) {
        // A min/max envelope per 5 ms keeps the picture true to the waveform at any length.
        XYSeries series = new XYSeries(name, false, true);
        int window = RATE / 200;
        for (int at = 0; at + window <= samples.length; at += window) {
            short lo = Short.MAX_VALUE, hi = Short.MIN_VALUE;
            for (int i = at; i < at + window; i++) {
                lo = (short) Math.min(lo, samples[i]);
                hi = (short) Math.max(hi, samples[i]);
            }
            double t = startS + (double) at / RATE;
            series.add(t, hi / 32768.0);
            series.add(t + 0.5 * window / RATE, lo / 32768.0);
        }
        NumberAxis amplitude = new NumberAxis(name);
        amplitude.setRange(-1, 1);
        amplitude.setTickLabelsVisible(false);
        XYLineAndShapeRenderer line = new XYLineAndShapeRenderer(true, false);
        line.setSeriesPaint(0, color);
        line.setSeriesStroke(0, new BasicStroke(0.6f));
        return new XYPlot(new XYSeriesCollection(series), null, amplitude, line);
    }
}
