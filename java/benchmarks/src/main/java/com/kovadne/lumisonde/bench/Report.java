package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.opus.JniOpusApplication;
import com.kovadne.lumisonde.opus.JniOpusDecoderManager;
import com.kovadne.lumisonde.opus.JniOpusEncoderManager;
import io.github.jaredmdobson.concentus.OpusApplication;
import io.github.jaredmdobson.concentus.OpusDecoder;
import io.github.jaredmdobson.concentus.OpusEncoder;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import org.openjdk.jmh.results.BenchmarkResult;
import org.openjdk.jmh.results.IterationResult;
import org.openjdk.jmh.results.RunResult;
import org.openjdk.jmh.runner.Runner;
import org.openjdk.jmh.runner.options.OptionsBuilder;
import org.openjdk.jmh.runner.options.TimeValue;
import org.openjdk.jmh.runner.options.VerboseMode;

/**
 * {@code scripts/bench --report}: runs the native Google Benchmark programs given as arguments and
 * the JMH benchmarks of the report, and prints one Markdown table: each path through JNI against
 * its baseline from C++, and the ratio. Both sides run many short iterations (JMH) or repetitions
 * (native), in {@link #PASSES} alternating passes so that a busy spell of the machine does not
 * fall on one side only; a time is the best of them, the one least disturbed by other work, with
 * the median after it. Ratios compare the best times.
 */
public final class Report {
    private Report() {}

    /** A row: what is measured, against what, and the ratio it should stay within (0: none). */
    private record Row(String path, String measured, String measuredKey, String baseline, String baselineKey,
                       double goal) {}

    private static final List<Row> ROWS = new ArrayList<>();

    private static void row(String path, String measured, String measuredKey, String baseline, String baselineKey,
                            double goal) {
        ROWS.add(new Row(path, measured, measuredKey, baseline, baselineKey, goal));
    }

    static {
        String opus = "48 kHz stereo speech, 64 kbit/s, 20 ms";
        row("Opus encode (" + opus + ")", "JNI", "jmh:OpusBenchmark.jniEncode", "libopus from C++",
                "native:BM_LibopusEncode", 1.10);
        row("Opus encode, Concentus (pure Java)", "Concentus", "jmh:OpusBenchmark.concentusEncode",
                "libopus from C++", "native:BM_LibopusEncode", 0);
        row("Opus decode (" + opus + ")", "JNI", "jmh:OpusBenchmark.jniDecode", "libopus from C++",
                "native:BM_LibopusDecode", 1.10);
        row("Opus decode, Concentus (pure Java)", "Concentus", "jmh:OpusBenchmark.concentusDecode",
                "libopus from C++", "native:BM_LibopusDecode", 0);
        row("Noise suppression, 10 ms at 48 kHz", "JNI", "jmh:NoiseBenchmark.processFrame{cutoff=false}",
                "renamenoise_process_frame", "native:BM_ReNameNoiseProcessFrame", 1.10);
        row("Noise suppression with voice cutoff", "JNI", "jmh:NoiseBenchmark.processFrame{cutoff=true}",
                "renamenoise_process_frame", "native:BM_ReNameNoiseProcessFrame", 1.10);
        String[] names = {"SINC_BEST_QUALITY", "SINC_MEDIUM_QUALITY", "SINC_FASTEST", "ZERO_ORDER_HOLD", "LINEAR"};
        String[][] conversions = {{"48000-16000", "48 → 16 kHz"}, {"44100-48000", "44.1 → 48 kHz"}};
        for (int c = 0; c < conversions.length; c++) {
            for (int type = 0; type < names.length; type++) {
                row("Resampler " + names[type] + ", " + conversions[c][1] + ", 10 ms stereo", "JNI",
                        "jmh:ResamplerBenchmark.process{conversion=" + conversions[c][0] + ",converterType=" + type + "}",
                        "libsamplerate from C++", "native:BM_LibsamplerateDirect/type:" + type + "/conv:" + c, 1.10);
            }
        }
        row("Bridge: byte[960] round trip", "bridge", "jmh:CrossingBenchmark.bridgeArray960", "hand-written JNI",
                "jmh:CrossingBenchmark.rawArray960", 1.3);
        row("Bridge: byte[960] round trip, against hand-written JNI that also makes the echo's copy", "bridge",
                "jmh:CrossingBenchmark.bridgeArray960", "hand-written JNI", "jmh:CrossingBenchmark.rawArray960WithEchoCopy", 0);
        row("Bridge: direct buffer view round trip", "bridge", "jmh:CrossingBenchmark.bridgeDataview",
                "hand-written JNI", "jmh:CrossingBenchmark.rawDataview", 0);
        row("Bridge: record round trip", "bridge", "jmh:CrossingBenchmark.bridgeRecord", "hand-written JNI",
                "jmh:CrossingBenchmark.rawRecord", 0);
        row("Playback queue offer + pop, one thread", "AudioQueue", "native:BM_AudioQueue_SingleThread",
                "bare FIFO", "native:BM_BareFifo_SingleThread", 0);
        row("Playback queue, producer and consumer threads (per buffer)", "AudioQueue",
                "native:BM_AudioQueue_TwoThreads/real_time:per_buffer", "bare FIFO",
                "native:BM_BareFifo_TwoThreads/real_time:per_buffer", 0);
        row("Voice pipeline, one 10 ms block", "JNI", "jmh:PipelineBenchmark.block", "libraries from C++",
                "native:BM_VoicePipelineDirect", 1.10);
        row("Echo canceller, one 10 ms block at 48 kHz mono (render + capture)", "JNI", "jmh:EchoBenchmark.block",
                "the canceller from C++", "native:BM_EchoCancellerBlock", 1.10);
    }

    /** The echo canceller's quality goals: a counter of BM_EchoQuality, what it is, its goal and whether it is met. */
    private record Goal(String counter, String what, String unit, String goal, java.util.function.DoublePredicate met) {}

    private static final List<Goal> ECHO_GOALS = List.of(
            new Goal("erle_db", "echo reduction, single talk, 5-8 s", " dB", "≥ 30 dB", v -> v >= 30),
            new Goal("converge_s", "converged (every 250 ms of far-end speech ≥ 30 dB down) after", " s", "≤ 2 s",
                    v -> v >= 0 && v <= 2),
            new Goal("reconverge_s", "re-converged after the path changes from 60 to 120 ms", " s", "≤ 1 s",
                    v -> v >= 0 && v <= 1),
            new Goal("dt_corr", "double talk: output against the near end alone, correlation", "", "≥ 0.9",
                    v -> v >= 0.9),
            new Goal("max_delay_ms", "longest path delay tried (0-400 ms) still ≥ 30 dB down after 5 s", " ms", "",
                    v -> true));

    private static final String[] JMH_INCLUDES = {
        "OpusBenchmark\\.(jniEncode|jniDecode|concentusEncode|concentusDecode)$",
        "NoiseBenchmark\\.processFrame$",
        "ResamplerBenchmark\\.process$",
        "CrossingBenchmark\\.",
        "PipelineBenchmark\\.block$",
        "EchoBenchmark\\.block$",
    };

    static final int PASSES = 3;

    public static void main(String[] args) throws Exception {
        Map<String, List<Double>> all = new HashMap<>();  // key -> times in ns
        for (int pass = 1; pass <= PASSES; pass++) {
            for (String program : args) runNative(program, pass, all);
            runJmh(pass, all);
        }
        Map<String, double[]> samples = new HashMap<>();
        all.forEach((k, v) -> samples.put(k, v.stream().mapToDouble(Double::doubleValue).toArray()));
        Quality quality = quality();

        StringBuilder out = new StringBuilder();
        out.append("| Path | Measured | Baseline | Ratio | Goal |\n");
        out.append("|---|---|---|---|---|\n");
        for (Row r : ROWS) {
            double[] m = samples.get(r.measuredKey), b = samples.get(r.baselineKey);
            if (m == null || b == null) {
                out.append("| ").append(r.path).append(" | missing: ")
                        .append(m == null ? r.measuredKey : r.baselineKey).append(" | | | |\n");
                continue;
            }
            double ratio = best(m) / best(b);
            String goal = r.goal == 0 ? "" : String.format(Locale.ROOT, "≤ %.2f %s", r.goal, ratio <= r.goal ? "✓" : "✗");
            String measured = r.measured + " " + time(m);
            String baseline = r.baseline + " " + time(b);
            if (r.measuredKey.startsWith("jmh:PipelineBenchmark") || r.measuredKey.startsWith("jmh:EchoBenchmark")) {
                measured += String.format(Locale.ROOT, " = %.2f %% of a core", best(m) / 1e5);
                baseline += String.format(Locale.ROOT, " = %.2f %% of a core", best(b) / 1e5);
            }
            if (r.measuredKey.startsWith("jmh:EchoBenchmark")) {
                goal += String.format(Locale.ROOT, "; < 3 %% of a core %s", best(m) / 1e5 < 3 ? "✓" : "✗");
            }
            out.append(String.format(Locale.ROOT, "| %s | %s | %s | %.2f | %s |%n", r.path, measured, baseline, ratio, goal));
        }
        for (Goal g : ECHO_GOALS) {
            double[] v = samples.get("native:BM_EchoQuality/iterations:1:" + g.counter);
            if (v == null) {
                out.append("| Echo canceller: ").append(g.what).append(" | missing: BM_EchoQuality ").append(g.counter)
                        .append(" | | | |\n");
                continue;
            }
            double value = median(v);
            String shown = value < 0 ? "never" : String.format(Locale.ROOT, g.unit.isEmpty() ? "%.3f" : "%.1f%s", value, g.unit);
            out.append(String.format(Locale.ROOT, "| Echo canceller: %s (synthetic path) | %s | | | %s |%n", g.what, shown,
                    g.goal.isEmpty() ? "" : g.goal + " " + (g.met.test(value) ? "✓" : "✗")));
        }
        out.append(String.format(Locale.ROOT,
                "| Opus quality at 64 kbit/s (decoded against input) | libopus via JNI: SNR %.1f dB, correlation %.4f, %.1f kbit/s"
                        + " | Concentus: SNR %.1f dB, correlation %.4f, %.1f kbit/s | | |%n",
                quality.oursSnr, quality.oursCorrelation, quality.oursKbps, quality.concentusSnr,
                quality.concentusCorrelation, quality.concentusKbps));
        System.out.print(out);
    }

    // --- native results: Google Benchmark CSV, one line per repetition ----------------------

    private static void runNative(String program, int pass, Map<String, List<Double>> samples) throws Exception {
        System.err.println("report: pass " + pass + ", " + program);
        Path csv = Files.createTempFile("pellucast-bench", ".csv");
        try {
            Process p = new ProcessBuilder(program, "--benchmark_min_time=0.1", "--benchmark_repetitions=8",
                    "--benchmark_out=" + csv, "--benchmark_out_format=csv")
                    .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                    .redirectError(ProcessBuilder.Redirect.DISCARD)
                    .start();
            if (p.waitFor() != 0) throw new IOException(program + " failed: exit " + p.exitValue());
            readNativeCsv(csv, samples);
        } finally {
            Files.deleteIfExists(csv);
        }
    }

    private static void readNativeCsv(Path file, Map<String, List<Double>> samples) throws IOException {
        List<String> lines = Files.readAllLines(file);
        int header = 0;
        while (header < lines.size() && !lines.get(header).startsWith("name,")) header++;
        if (header == lines.size()) throw new IOException("no Google Benchmark CSV header in " + file);
        List<String> columns = List.of(splitCsv(lines.get(header)));
        int perBuffer = columns.indexOf("per_buffer");
        List<Integer> echoCounters = new ArrayList<>();
        for (Goal g : ECHO_GOALS) echoCounters.add(columns.indexOf(g.counter));
        Map<String, List<Double>> found = new TreeMap<>();
        for (String line : lines.subList(header + 1, lines.size())) {
            String[] f = splitCsv(line);
            String name = f[0];
            if (name.matches(".*_(mean|median|stddev|cv)$")) continue;
            double scale = unitToNs(f[4]);
            found.computeIfAbsent(name, k -> new ArrayList<>()).add(Double.parseDouble(f[2]) * scale);
            if (perBuffer >= 0 && perBuffer < f.length && !f[perBuffer].isEmpty()) {
                // per_buffer is an inverted rate: seconds per buffer.
                found.computeIfAbsent(name + ":per_buffer", k -> new ArrayList<>()).add(Double.parseDouble(f[perBuffer]) * 1e9);
            }
            for (int g = 0; g < ECHO_GOALS.size(); g++) {
                int c = echoCounters.get(g);
                if (c >= 0 && c < f.length && !f[c].isEmpty()) {
                    found.computeIfAbsent(name + ":" + ECHO_GOALS.get(g).counter, k -> new ArrayList<>())
                            .add(Double.parseDouble(f[c]));
                }
            }
        }
        found.forEach((name, v) -> samples.computeIfAbsent("native:" + name, k -> new ArrayList<>()).addAll(v));
    }

    private static String[] splitCsv(String line) {
        List<String> fields = new ArrayList<>();
        StringBuilder cur = new StringBuilder();
        boolean quoted = false;
        for (int i = 0; i < line.length(); i++) {
            char ch = line.charAt(i);
            if (ch == '"') quoted = !quoted;
            else if (ch == ',' && !quoted) {
                fields.add(cur.toString());
                cur.setLength(0);
            } else cur.append(ch);
        }
        fields.add(cur.toString());
        return fields.toArray(new String[0]);
    }

    private static double unitToNs(String unit) {
        return switch (unit) {
            case "ns" -> 1;
            case "us" -> 1e3;
            case "ms" -> 1e6;
            case "s" -> 1e9;
            default -> throw new IllegalArgumentException("time unit " + unit);
        };
    }

    // --- JMH, run here -----------------------------------------------------------------------

    private static void runJmh(int pass, Map<String, List<Double>> samples) throws Exception {
        OptionsBuilder options = new OptionsBuilder();
        for (String include : JMH_INCLUDES) options.include(Report.class.getPackageName() + "\\." + include);
        options.forks(1)
                .warmupIterations(3).warmupTime(TimeValue.milliseconds(300))
                .measurementIterations(8).measurementTime(TimeValue.milliseconds(200))
                // A fixed, pre-touched heap: otherwise the young generation keeps growing in
                // these short forks and each new result array lands on a page never touched,
                // so page faults (kernel time) weigh on the JNI side alone.
                .jvmArgsAppend("-Xms512m", "-Xmx512m", "-XX:+AlwaysPreTouch",
                        "-Dpellucast.library=" + System.getProperty("pellucast.library"),
                        "-Dpellucast.testlib=" + System.getProperty("pellucast.testlib"))
                .shouldFailOnError(true)
                .verbosity(VerboseMode.SILENT);
        System.err.println("report: pass " + pass + ", JMH benchmarks");
        Collection<RunResult> results = new Runner(options.build()).run();
        for (RunResult run : results) {
            var params = run.getParams();
            String name = params.getBenchmark();
            name = name.substring(name.lastIndexOf('.', name.lastIndexOf('.') - 1) + 1);
            TreeMap<String, String> sorted = new TreeMap<>();
            for (String key : params.getParamsKeys()) sorted.put(key, params.getParam(key));
            StringBuilder key = new StringBuilder("jmh:").append(name);
            if (!sorted.isEmpty()) {
                key.append('{');
                sorted.forEach((k, v) -> key.append(k).append('=').append(v).append(','));
                key.setCharAt(key.length() - 1, '}');
            }
            List<Double> times = new ArrayList<>();
            for (BenchmarkResult b : run.getBenchmarkResults()) {
                for (IterationResult it : b.getIterationResults()) {
                    times.add(it.getPrimaryResult().getScore() * unitToNs(it.getScoreUnit().replace("/op", "")));
                }
            }
            samples.computeIfAbsent(key.toString(), k -> new ArrayList<>()).addAll(times);
        }
    }

    // --- quality of the two Opus implementations at the same bitrate ---------------------------

    private record Quality(double oursSnr, double oursCorrelation, double oursKbps, double concentusSnr,
                           double concentusCorrelation, double concentusKbps) {}

    private static Quality quality() throws Exception {
        final int rate = OpusBenchmark.RATE, ch = OpusBenchmark.CHANNELS, frame = OpusBenchmark.FRAME;
        final int frameBytes = OpusBenchmark.FRAME_BYTES, max = OpusBenchmark.MAX_PACKET;
        byte[] speech = OpusBenchmark.speech();
        int frames = speech.length / frameBytes;
        short[] input = toShorts(speech, frames * frameBytes);

        short[] ours = new short[input.length], theirs = new short[input.length];
        long oursBytes = 0, theirsBytes = 0;
        ByteBuffer packetBuffer = ByteBuffer.allocateDirect(max), pcmBuffer = ByteBuffer.allocateDirect(frameBytes);
        try (JniOpusEncoderManager enc = JniOpusEncoderManager.create(packetBuffer);
                JniOpusDecoderManager dec = JniOpusDecoderManager.create(pcmBuffer)) {
            check(enc.start(rate, ch, JniOpusApplication.VOIP));
            check(enc.setEncoderBitrate(OpusBenchmark.BITRATE));
            check(dec.start(rate, ch));
            byte[] pcm = new byte[frameBytes];
            for (int f = 0; f < frames; f++) {
                int n = enc.encode(speech, f * frameBytes, max, frame);
                if (n <= 0) throw new IllegalStateException("encode: " + n);
                oursBytes += n;
                byte[] packet = new byte[n];
                packetBuffer.get(0, packet);
                if (dec.decode(packet, frame) != frameBytes) throw new IllegalStateException("decode");
                pcmBuffer.get(0, pcm);
                System.arraycopy(toShorts(pcm, frameBytes), 0, ours, f * frame * ch, frame * ch);
            }
            enc.destroy();
            dec.destroy();
        }

        OpusEncoder enc = new OpusEncoder(rate, ch, OpusApplication.OPUS_APPLICATION_VOIP);
        enc.setBitrate(OpusBenchmark.BITRATE);
        enc.setComplexity(OpusBenchmark.COMPLEXITY);
        OpusDecoder dec = new OpusDecoder(rate, ch);
        byte[] packet = new byte[max];
        short[] pcm = new short[frame * ch];
        for (int f = 0; f < frames; f++) {
            int n = enc.encode(input, f * frame * ch, frame, packet, 0, max);
            if (n <= 0) throw new IllegalStateException("Concentus encode: " + n);
            theirsBytes += n;
            if (dec.decode(packet, 0, n, pcm, 0, frame, false) != frame) throw new IllegalStateException("Concentus decode");
            System.arraycopy(pcm, 0, theirs, f * frame * ch, frame * ch);
        }

        double seconds = frames * (double) frame / rate;
        double[] a = snrAndCorrelation(input, ours, ch), b = snrAndCorrelation(input, theirs, ch);
        return new Quality(a[0], a[1], oursBytes * 8 / seconds / 1000, b[0], b[1], theirsBytes * 8 / seconds / 1000);
    }

    /** SNR (dB) and correlation of decoded against input, at the codec delay that fits best. */
    private static double[] snrAndCorrelation(short[] x, short[] y, int ch) {
        int frames = x.length / ch, bestLag = 0;
        double best = Double.NEGATIVE_INFINITY;
        for (int lag = 0; lag <= 2000; lag++) {
            double c = 0;
            for (int i = 0; i + lag < frames; i++) c += (double) x[i * ch] * y[(i + lag) * ch];
            if (c > best) {
                best = c;
                bestLag = lag;
            }
        }
        double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0, err = 0;
        int n = 0;
        for (int i = 0; i + bestLag < frames; i++) {
            for (int c = 0; c < ch; c++) {
                double u = x[i * ch + c], v = y[(i + bestLag) * ch + c];
                sx += u;
                sy += v;
                sxy += u * v;
                sxx += u * u;
                syy += v * v;
                err += (u - v) * (u - v);
                n++;
            }
        }
        double correlation = (n * sxy - sx * sy) / Math.sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
        return new double[] {10 * Math.log10(sxx / err), correlation};
    }

    private static short[] toShorts(byte[] bytes, int length) {
        short[] s = new short[length / 2];
        ByteBuffer.wrap(bytes, 0, length).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(s);
        return s;
    }

    private static void check(String status) {
        if (!status.isEmpty()) throw new IllegalStateException("libopus error " + status);
    }

    // --- statistics ----------------------------------------------------------------------------

    private static double median(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        return s.length % 2 == 1 ? s[s.length / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
    }

    private static double best(double[] v) {
        return Arrays.stream(v).min().orElseThrow();
    }

    private static String time(double[] ns) {
        return format(best(ns)) + " (median " + format(median(ns)) + ")";
    }

    private static String format(double ns) {
        return ns >= 1e5 ? String.format(Locale.ROOT, "%.0f µs", ns / 1e3)
                : ns >= 1e3 ? String.format(Locale.ROOT, "%.2f µs", ns / 1e3)
                : String.format(Locale.ROOT, "%.0f ns", ns);
    }
}
