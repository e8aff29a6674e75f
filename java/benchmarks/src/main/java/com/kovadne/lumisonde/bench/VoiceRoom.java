package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioDevice;
import com.kovadne.lumisonde.rtaudio.JniAudioErrorWrapper;
import com.kovadne.lumisonde.rtaudio.JniAudioFormat;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.kovadne.lumisonde.rtaudio.JniAudioOutputQueue;
import com.kovadne.lumisonde.voice.JniVoiceProcessor;
import com.kovadne.lumisonde.voice.JniVoiceStats;
import com.snapchat.djinni.Outcome;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Random;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The voice processor through a sound server, as a call application uses it: the far end plays on
 * a "speaker" sink through a playback queue fed unevenly (its level moves as a network's jitter
 * moves it), the server's loopback module carries the speaker's monitor into a "microphone" sink
 * (the room: a delay and an attenuation), a talker plays the near end into the microphone, and
 * the call captures the microphone's monitor with the processor attached to both streams, each on
 * its own thread. A second capture of the same monitor, with no processor, is the microphone as it
 * was. Needs PULSE_SERVER with the sinks "speaker" and "microphone" (scripts/bench --report starts
 * them on each server).
 *
 * <p>Scenes: {@code echo} (far end alone, near end alone, both), {@code change} (the room's delay
 * changes from 10 to 60 ms while the far end talks), {@code gain} (a quiet and a loud near end
 * alone, with noise in its pauses).
 */
public final class VoiceRoom {
    static final int RATE = 48_000;
    static final int BLOCK = RATE / 100;
    static final int WINDOW = RATE / 4;  // 250 ms

    /** A recording of one capture stream: samples and, per block, when its callback came. */
    static final class Recording {
        final short[] samples;
        final long[] blockNs;
        int blocks;

        Recording(double seconds) {
            int n = (int) (seconds * RATE / BLOCK) + 1;
            samples = new short[n * BLOCK];
            blockNs = new long[n];
        }

        void add(ByteBuffer buffer) {
            if (blocks >= blockNs.length) return;
            blockNs[blocks] = System.nanoTime();
            buffer.asShortBuffer().get(0, samples, blocks * BLOCK, BLOCK);
            blocks++;
        }

        /** The sample captured at {@code ns} (by the callbacks' times; negative before the first); MIN_VALUE with none. */
        int indexAt(long ns) {
            if (blocks < 2) return Integer.MIN_VALUE;
            if (ns < blockNs[0]) return (int) ((ns - blockNs[0]) * RATE / 1_000_000_000L);
            int lo = 0, hi = blocks - 1;
            while (lo < hi) {
                int mid = (lo + hi + 1) >>> 1;
                if (blockNs[mid] <= ns) lo = mid;
                else hi = mid - 1;
            }
            return lo * BLOCK + (int) Math.min(BLOCK - 1, (ns - blockNs[lo]) * RATE / 1_000_000_000L);
        }

        float[] floats() {
            float[] f = new float[blocks * BLOCK];
            for (int i = 0; i < f.length; i++) f[i] = samples[i];
            return f;
        }
    }

    /** What one run measured, per 250 ms window from the far end's start. */
    static final class Run {
        final List<double[]> windows = new ArrayList<>();  // {seconds, raw dB, processed dB, far active 0/1}
        Recording raw, processed;
        long startNs;  // when the far end started (playback side)
        long nearStartNs;
        JniVoiceStats stats;
        String notes = "";
    }

    // --- the server --------------------------------------------------------------------------

    static String pactl(String... args) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add("pactl");
        cmd.addAll(List.of(args));
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (p.waitFor() != 0) throw new IOException("pactl " + String.join(" ", args) + ": " + out.trim());
        return out.trim();
    }

    /** The room: the speaker's monitor into the microphone, {@code delayMs} late and {@code gainDb} down. */
    static int loadRoom(int delayMs, double gainDb) throws IOException, InterruptedException {
        int module = Integer.parseInt(pactl("load-module", "module-loopback", "source=speaker.monitor",
                "sink=microphone", "latency_msec=" + delayMs, "source_dont_move=true", "sink_dont_move=true"));
        for (int tries = 0; tries < 100; tries++) {
            Matcher m = Pattern.compile("Sink Input #(\\d+)[^#]*?Owner Module: " + module + "\\b", Pattern.DOTALL)
                    .matcher(pactl("list", "sink-inputs"));
            if (m.find()) {
                pactl("set-sink-input-volume", m.group(1), volume(gainDb));
                return module;
            }
            Thread.sleep(50);
        }
        throw new IOException("the loopback module " + module + " has no sink input");
    }

    static void unloadRoom(int module) throws IOException, InterruptedException {
        pactl("unload-module", Integer.toString(module));
    }

    static long device(List<JniAudioDevice> list, String name, boolean output) {
        for (JniAudioDevice d : list) {
            if (d.getName().equals(name) && (output ? d.getOutputChannels() > 0 : d.getInputChannels() > 0)) {
                return d.getId();
            }
        }
        throw new IllegalStateException("no device \"" + name + "\" on " + System.getenv("PULSE_SERVER"));
    }

    // --- signals -------------------------------------------------------------------------------

    static float[] speech(String text, String voice, double rmsDbfs) throws IOException, InterruptedException {
        String pipeline = "espeak-ng -v \"$1\" --stdout \"$0\" | sox -R -t wav - -t raw -r 48000 -c 1 -b 16"
                + " -e signed-integer -L -";
        Process p = new ProcessBuilder("bash", "-o", "pipefail", "-c", pipeline, text, voice).start();
        byte[] pcm;
        try (InputStream out = p.getInputStream()) {
            pcm = out.readAllBytes();
        }
        if (p.waitFor() != 0 || pcm.length == 0) throw new IOException("espeak-ng | sox failed");
        float[] s = new float[pcm.length / 2];
        for (int i = 0; i < s.length; i++) s[i] = (short) ((pcm[2 * i] & 0xff) | (pcm[2 * i + 1] << 8));
        return scale(s, rmsDbfs);
    }

    static float[] scale(float[] s, double rmsDbfs) {
        double sum = 0;
        for (float v : s) sum += (double) v * v;
        double gain = 32768 * Math.pow(10, rmsDbfs / 20) / Math.sqrt(sum / s.length);
        float[] y = new float[s.length];
        for (int i = 0; i < s.length; i++) y[i] = (float) (s[i] * gain);
        return y;
    }

    static final String FAR_TEXT = "The quick brown fox jumps over the lazy dog. A call on laptop speakers must not"
            + " send the far end its own voice. She sells sea shells by the sea shore, and the shells she sells are"
            + " surely sea shells.";
    static final String NEAR_TEXT = "Peter Piper picked a peck of pickled peppers. How much wood would a woodchuck"
            + " chuck if a woodchuck could chuck wood? Every good boy deserves fudge.";

    /** {@code x} looped to {@code seconds}, silent before {@code fromS}. */
    static float[] timeline(float[] x, double fromS, double seconds) {
        float[] y = new float[(int) (seconds * RATE)];
        for (int i = (int) (fromS * RATE), j = 0; i < y.length; i++, j++) y[i] = x[j % x.length];
        return y;
    }

    // --- streams -------------------------------------------------------------------------------

    /** A playback queue as a call's receiver uses it (holding when low, dropping when high), or a plain one that never holds. */
    static JniAudioOutputQueue play(JniAudioManager m, long device, boolean holds) {
        Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = holds
                ? m.openOutputStream(device, RATE, 1, JniAudioFormat.SINT16, BLOCK, 2 * BLOCK, 2, 10, 100)
                : m.openOutputStream(device, RATE, 1, JniAudioFormat.SINT16, BLOCK, 2 * BLOCK, 0, 50, 0);
        if (!o.isSuccess()) throw new IllegalStateException("playback: " + o.errorOrNull());
        return o.result();
    }

    static void capture(JniAudioManager m, long device, Recording into) {
        ByteBuffer buffer = ByteBuffer.allocateDirect(2 * BLOCK).order(ByteOrder.LITTLE_ENDIAN);
        JniAudioErrorWrapper e = m.openInputStream(device, RATE, 1, JniAudioFormat.SINT16, buffer, 2 * BLOCK, BLOCK,
                () -> into.add(buffer));
        if (e != null) throw new IllegalStateException("capture: " + e);
    }

    static byte[] block(float[] x, int from) {
        byte[] b = new byte[2 * BLOCK];
        for (int i = 0; i < BLOCK; i++) {
            int v = from + i < x.length ? Math.max(-32768, Math.min(32767, Math.round(x[from + i]))) : 0;
            b[2 * i] = (byte) v;
            b[2 * i + 1] = (byte) (v >> 8);
        }
        return b;
    }

    /**
     * Feeds {@code x} to a playback queue at the device's pace. Jittery: the queue's level wanders
     * between 2 and 9 buffers, as it does behind a jitter buffer, so that the wait in the queue
     * moves by up to 70 ms (never empty: a gap would shift the rest of the signal). Returns when it is done or stopped; {@code startNs[0]} gets the time of the first offer.
     */
    static Thread feeder(JniAudioOutputQueue q, float[] x, boolean jittery, AtomicBoolean stop, long[] startNs,
            String name) {
        Thread t = new Thread(() -> {
            Random random = new Random(11);
            int target = 4;
            long nextChange = 0;
            for (int at = 0; at < x.length && !stop.get(); ) {
                long now = System.nanoTime();
                if (jittery && now > nextChange) {
                    target = 3 + random.nextInt(7);  // never so low that the queue holds (a gap)
                    nextChange = now + 200_000_000L + random.nextInt(600) * 1_000_000L;
                }
                if (q.getStats().getQueueSize() < target) {
                    if (at == 0) startNs[0] = System.nanoTime();
                    q.enqueue(block(x, at));
                    at += BLOCK;
                } else {
                    try {
                        Thread.sleep(2);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }
        }, name);
        t.start();
        return t;
    }

    // --- one run -------------------------------------------------------------------------------

    interface DuringRun {
        void at(double seconds) throws Exception;
    }

    /**
     * Plays {@code far} on the speaker and {@code near} into the microphone for their length, with
     * the processor (made by {@code processor}) on the far end's playback and the call's capture.
     */
    static Run run(float[] far, float[] near, JniVoiceProcessor processor, DuringRun during) throws Exception {
        double seconds = Math.max(far.length, near.length) / (double) RATE;
        Run r = new Run();
        r.raw = new Recording(seconds + 3);
        r.processed = new Recording(seconds + 3);
        AtomicBoolean stop = new AtomicBoolean();
        long[] farStart = {0}, nearStart = {0};
        try (JniAudioManager farM = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager nearM = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager callM = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager rawM = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            List<JniAudioDevice> list = farM.getDevices();
            farM.setVoiceProcessor(processor);
            callM.setVoiceProcessor(processor);
            capture(rawM, device(list, "Monitor of microphone", false), r.raw);
            capture(callM, device(list, "Monitor of microphone", false), r.processed);
            JniAudioOutputQueue speaker = play(farM, device(list, "speaker", true), true);
            // The near end plays without a gap, so that it lines up with its signal throughout.
            JniAudioOutputQueue mouth = play(nearM, device(list, "microphone", true), false);
            // A fresh server's null sink renders its first blocks up to two seconds late: start
            // talking once both captures come at their pace.
            long until = System.nanoTime() + 6_000_000_000L;
            while (System.nanoTime() < until && (r.raw.blocks < 50 || r.processed.blocks < 50)) Thread.sleep(20);
            Thread.sleep(500);
            Thread f = feeder(speaker, far, true, stop, farStart, "far end");
            Thread n = feeder(mouth, near, false, stop, nearStart, "near end");
            long t0 = System.nanoTime();
            while (f.isAlive() || n.isAlive()) {
                if (during != null) during.at((System.nanoTime() - t0) * 1e-9);
                Thread.sleep(20);
            }
            Thread.sleep(500);  // the last echo
            r.stats = processor.getStats();
            callM.closeStream();
            rawM.closeStream();
            farM.closeStream();
            nearM.closeStream();
            speaker.close();
            mouth.close();
        }
        r.startNs = farStart[0];
        r.nearStartNs = nearStart[0];
        return r;
    }

    // --- measures ------------------------------------------------------------------------------

    static double power(short[] x, int from, int to) {
        double s = 0;
        for (int i = Math.max(0, from); i < Math.min(to, x.length); i++) s += (double) x[i] * x[i];
        return s / Math.max(1, to - from);
    }

    static double db(double p) {
        return 10 * Math.log10(Math.max(p, 1e-3));
    }

    /**
     * Per 250 ms window from {@code fromS} to {@code toS} after the far end's start: the echo's
     * power in the microphone as it was and in the processed capture. A window counts where the
     * microphone carries at least a tenth of its mean power over the span.
     */
    static List<double[]> echoWindows(Run r, double fromS, double toS) {
        List<double[]> w = new ArrayList<>();
        double mean = 0;
        int count = 0;
        for (double t = fromS; t + 0.25 <= toS; t += 0.25) {
            int a = r.raw.indexAt(r.startNs + (long) (t * 1e9));
            if (a < 0 || a + WINDOW > r.raw.blocks * BLOCK) continue;  // before or after the recording
            mean += power(r.raw.samples, a, a + WINDOW);
            count++;
        }
        mean /= Math.max(1, count);
        for (double t = fromS; t + 0.25 <= toS; t += 0.25) {
            int a = r.raw.indexAt(r.startNs + (long) (t * 1e9));
            int b = r.processed.indexAt(r.startNs + (long) (t * 1e9));
            if (a < 0 || b < 0 || a + WINDOW > r.raw.blocks * BLOCK || b + WINDOW > r.processed.blocks * BLOCK) continue;
            double pr = power(r.raw.samples, a, a + WINDOW), pp = power(r.processed.samples, b, b + WINDOW);
            if (pr < mean / 10) continue;
            w.add(new double[] {t, db(pr), db(pp)});
        }
        return w;
    }

    /** The echo's reduction over the windows from {@code fromS} on: total powers, dB. */
    static double reduction(List<double[]> w, double fromS, double toS) {
        double pr = 0, pp = 0;
        for (double[] x : w) {
            if (x[0] < fromS || x[0] >= toS) continue;
            pr += Math.pow(10, x[1] / 10);
            pp += Math.pow(10, x[2] / 10);
        }
        return 10 * Math.log10(pr / Math.max(pp, 1e-9));
    }

    /** Seconds after {@code fromS} from which every window is at least {@code targetDb} down; NaN if none. */
    static double convergedAfter(List<double[]> w, double fromS, double toS, double targetDb) {
        double converged = 0;
        boolean any = false;
        for (double[] x : w) {
            if (x[0] < fromS || x[0] >= toS) continue;
            any = true;
            if (x[1] - x[2] < targetDb) converged = x[0] + 0.25 - fromS;
        }
        return !any || converged >= toS - fromS - 0.25 ? Double.NaN : converged;
    }

    /**
     * The near end's survival in double talk: per 250 ms window from {@code fromS} to {@code toS}
     * after the near end's start, the correlation of {@code out} (a recording) with the near end as
     * played, at the one lag that fits best over the span; the mean over windows where the near end
     * talks.
     */
    static double nearEndCorrelation(Recording out, long nearStartNs, float[] nearSignal, double nearFromS,
            double fromS, double toS) {
        int base = out.indexAt(nearStartNs);
        if (base == Integer.MIN_VALUE) return Double.NaN;
        float[] o = out.floats();
        int from = (int) (fromS * RATE), to = (int) (toS * RATE);
        // The near end's signal as played starts nearFromS into its timeline.
        int bestLag = 0;
        double best = -2;
        for (int lag = -RATE / 10; lag <= RATE / 5; lag += 8) {
            double c = correlation(nearSignal, o, from, Math.min(to, from + 2 * RATE), base + lag);
            if (c > best) {
                best = c;
                bestLag = lag;
            }
        }
        for (int lag = bestLag - 8; lag <= bestLag + 8; lag++) {
            double c = correlation(nearSignal, o, from, Math.min(to, from + 2 * RATE), base + lag);
            if (c > best) {
                best = c;
                bestLag = lag;
            }
        }
        double sum = 0, active = 0;
        int n = 0;
        for (int s = from; s + WINDOW <= to; s += WINDOW) active += power(nearSignal, s, s + WINDOW);
        active /= Math.max(1, (to - from) / WINDOW) * 10.0;
        for (int s = from; s + WINDOW <= to; s += WINDOW) {
            if (power(nearSignal, s, s + WINDOW) < active) continue;
            double c = -1;
            for (int lag = bestLag - 48; lag <= bestLag + 48; lag += 4) c = Math.max(c, correlation(nearSignal, o, s, s + WINDOW, base + lag));
            sum += c;
            n++;
        }
        return n == 0 ? Double.NaN : sum / n;
    }

    static double power(float[] x, int from, int to) {
        double s = 0;
        for (int i = Math.max(0, from); i < Math.min(to, x.length); i++) s += (double) x[i] * x[i];
        return s / Math.max(1, to - from);
    }

    /** Correlation of ref[from, to) with out[from + offset, to + offset). */
    static double correlation(float[] ref, float[] out, int from, int to, int offset) {
        double ab = 0, aa = 0, bb = 0;
        for (int i = from; i < to; i++) {
            int j = i + offset;
            if (i < 0 || i >= ref.length || j < 0 || j >= out.length) continue;
            ab += (double) ref[i] * out[j];
            aa += (double) ref[i] * ref[i];
            bb += (double) out[j] * out[j];
        }
        return ab / Math.sqrt(Math.max(aa * bb, 1e-30));
    }

    // --- the scenes ----------------------------------------------------------------------------

    static boolean verbose() {
        return Boolean.getBoolean("voice.verbose");
    }

    static void printWindows(List<double[]> w) {
        if (!verbose()) return;
        StringBuilder b = new StringBuilder("  per 250 ms (s: dB down):");
        for (double[] x : w) b.append(String.format(Locale.ROOT, " %.2f:%.0f", x[0], x[1] - x[2]));
        System.out.println(b);
    }

    /** The first window from which the echo is 30 dB down, from {@code fromS}; NaN if none. */
    static double firstDown(List<double[]> w, double fromS, double db) {
        for (double[] x : w) {
            if (x[0] >= fromS && x[1] - x[2] >= db) return x[0] + 0.25 - fromS;
        }
        return Double.NaN;
    }

    record EchoFigures(double firstS, double convergedS, double reductionDb, double doubleTalk, double doubleTalkRaw,
            double nearAlone, JniVoiceStats stats) {}

    /** Far end alone for 8 s, near end alone for 3 s, both for 7 s, through a room of {@code roomMs}. */
    static EchoFigures echoScene(int roomMs) throws Exception {
        float[] farVoice = speech(FAR_TEXT, "en", -20);
        float[] nearVoice = speech(NEAR_TEXT, "en+f3", -26);
        float[] far = new float[18 * RATE];
        float[] farLoop = timeline(farVoice, 0, 18);
        for (int i = 0; i < far.length; i++) far[i] = i < 8 * RATE || i >= 11 * RATE ? farLoop[i] : 0;
        float[] near = timeline(nearVoice, 8, 18);
        int room = loadRoom(roomMs, -6);
        try (JniVoiceProcessor p = JniVoiceProcessor.create(RATE, 1)) {
            p.setEchoCancellation(true);
            Run r = run(far, near, p, null);
            List<double[]> w = echoWindows(r, 0, 8);
            printWindows(w);
            dump(r, far, "echo");
            return new EchoFigures(firstDown(w, 0, 30), convergedAfter(w, 0, 8, 30), reduction(w, 4, 8),
                    nearEndCorrelation(r.processed, r.startNs, near, 0, 11.5, 17.5),
                    nearEndCorrelation(r.raw, r.startNs, near, 0, 11.5, 17.5),
                    nearEndCorrelation(r.processed, r.startNs, near, 0, 8.5, 11), r.stats);
        } finally {
            unloadRoom(room);
        }
    }

    record ChangeFigures(double beforeDb, double reconvergedS, double afterDb) {}

    /** The far end alone for 11 s; at 6 s the room's delay goes from {@code fromMs} to {@code toMs}. */
    static ChangeFigures changeScene(int fromMs, int toMs) throws Exception {
        float[] far = timeline(speech(FAR_TEXT, "en", -20), 0, 11);
        float[] near = new float[far.length];
        int[] room = {loadRoom(fromMs, -6)};
        try (JniVoiceProcessor p = JniVoiceProcessor.create(RATE, 1)) {
            p.setEchoCancellation(true);
            boolean[] changed = {false};
            Run r = run(far, near, p, t -> {
                if (!changed[0] && t >= 6.0) {
                    changed[0] = true;
                    unloadRoom(room[0]);
                    room[0] = loadRoom(toMs, -6);
                }
            });
            List<double[]> w = echoWindows(r, 0, 11);
            printWindows(w);
            dump(r, far, "change");
            return new ChangeFigures(reduction(w, 3, 6), convergedAfter(w, 6, 11, 30), reduction(w, 8, 11));
        } finally {
            unloadRoom(room[0]);
        }
    }

    // --- gain --------------------------------------------------------------------------------

    /** Power in dB (16-bit scale) of each 10 ms block. */
    static double[] blockLevels(float[] x) {
        double[] l = new double[x.length / BLOCK];
        for (int b = 0; b < l.length; b++) l[b] = db(power(x, b * BLOCK, (b + 1) * BLOCK));
        return l;
    }

    /**
     * The active speech level in dBFS, after ITU-T P.56 in spirit: the power over the blocks within
     * 15.9 dB of the loud part (the 95th percentile of the block levels) of {@code x[from, to)}.
     */
    static double activeLevelDbfs(float[] x, int from, int to) {
        double[] l = blockLevels(java.util.Arrays.copyOfRange(x, from, to));
        double[] sorted = l.clone();
        java.util.Arrays.sort(sorted);
        double loud = sorted[(int) (sorted.length * 0.95)];
        double sum = 0;
        int n = 0;
        for (double v : l) {
            if (v < loud - 15.9) continue;
            sum += Math.pow(10, v / 10);
            n++;
        }
        return 10 * Math.log10(sum / Math.max(1, n)) - db(32768.0 * 32768.0);
    }

    record GainFigures(double inDbfs, double outDbfs, double inGapDb, double outGapDb, double peakDbfs, double gainDb) {}

    /**
     * The near end alone, speech at {@code levelDbfs} with noise 30 dB below it in the pauses, for
     * 12 s; noise suppression and gain control on (target -26). The level out from 3 s on, the
     * speech-to-pause gap in and out, the loudest sample out.
     */
    static GainFigures gainScene(double levelDbfs) throws Exception {
        float[] voice = speech(NEAR_TEXT, "en+f3", 0);
        // The speech's own pauses, widened: 0.7 s of silence after each pass.
        float[] clean = new float[12 * RATE];
        for (int at = 0, i = 0; at < clean.length; at++, i++) {
            if (i >= voice.length + (int) (0.7 * RATE)) i = 0;
            clean[at] = i < voice.length ? voice[i] : 0;
        }
        double scale = Math.pow(10, (levelDbfs - activeLevelDbfs(clean, 0, clean.length)) / 20);
        Random random = new Random(5);
        double noiseRms = 32768 * Math.pow(10, (levelDbfs - 30) / 20);
        float[] near = new float[clean.length];
        for (int i = 0; i < near.length; i++) near[i] = (float) (clean[i] * scale + noiseRms * random.nextGaussian());
        float[] far = new float[near.length];
        int room = loadRoom(30, -6);
        try (JniVoiceProcessor p = JniVoiceProcessor.create(RATE, 1)) {
            p.setEchoCancellation(true);
            p.setNoiseSuppression(true);
            p.setGainControl(true, -26);
            Run r = run(far, near, p, null);
            float[] out = r.processed.floats();
            int base = r.processed.indexAt(r.startNs);
            // Where the near end is in the recording: the best lag over its first seconds.
            // The server's clocks may slip a little over the run: each second is aligned on its
            // own, near the lag found first, so that timing does not read as noise in the pauses.
            int lag = bestLag(near, out, 2 * RATE, 4 * RATE, base);
            float[] aligned = new float[near.length];
            StringBuilder lags = new StringBuilder();
            for (int s = 0; s < aligned.length; s += RATE) {
                int local = lag + nearLag(near, out, s, Math.min(s + RATE, aligned.length), base + lag, RATE / 50);
                lags.append(' ').append(local);
                for (int i = s; i < Math.min(s + RATE, aligned.length); i++) {
                    int j = i + base + local;
                    aligned[i] = j >= 0 && j < out.length ? out[j] : 0;
                }
            }
            if (verbose()) System.err.println("gain scene: lag per second" + lags);
            double[] cleanLevels = blockLevels(clean);
            double inGap = gap(near, cleanLevels, 3 * RATE), outGap = gap(aligned, cleanLevels, 3 * RATE);
            double peak = 0;
            for (int i = 3 * RATE; i < aligned.length; i++) peak = Math.max(peak, Math.abs(aligned[i]));
            return new GainFigures(activeLevelDbfs(near, 3 * RATE, near.length),
                    activeLevelDbfs(aligned, 3 * RATE, aligned.length - RATE / 2), inGap, outGap,
                    20 * Math.log10(Math.max(peak, 1) / 32768.0), r.stats.getGainDb());
        } finally {
            unloadRoom(room);
        }
    }

    /** The lag within +-{@code span} of {@code base} at which ref[from, to) best matches out, 0 when that window is silent. */
    static int nearLag(float[] ref, float[] out, int from, int to, int base, int span) {
        int best = 0;
        double value = 0.5;
        for (int lag = -span; lag <= span; lag++) {
            double c = correlation(ref, out, from, to, base + lag);
            if (c > value) {
                value = c;
                best = lag;
            }
        }
        return best;
    }

    static int bestLag(float[] ref, float[] out, int from, int to, int base) {
        int best = 0;
        double value = -2;
        for (int lag = -RATE / 10; lag <= RATE / 5; lag += 4) {
            double c = correlation(ref, out, from, to, base + lag);
            if (c > value) {
                value = c;
                best = lag;
            }
        }
        return best;
    }

    /** Speech level against the level in its pauses (blocks where the clean speech is 50 dB below its peak), from {@code from}. */
    static double gap(float[] x, double[] cleanLevels, int from) {
        double peak = java.util.Arrays.stream(cleanLevels).max().orElse(0);
        double speech = 0, pause = 0;
        int ns = 0, np = 0;
        for (int b = from / BLOCK; b < cleanLevels.length && (b + 1) * BLOCK <= x.length; b++) {
            double p = power(x, b * BLOCK, (b + 1) * BLOCK);
            if (cleanLevels[b] < peak - 50) {
                pause += p;
                np++;
            } else if (cleanLevels[b] > peak - 15) {
                speech += p;
                ns++;
            }
        }
        return 10 * Math.log10((speech / Math.max(1, ns)) / Math.max(pause / Math.max(1, np), 1e-3));
    }

    /**
     * With -Dvoice.dump=DIR: the far end as played, both recordings, and where the far end starts in
     * each (raw 16-bit little-endian files and a line of offsets), to look at a run afterwards.
     */
    static void dump(Run r, float[] far, String scene) throws IOException {
        String dir = System.getProperty("voice.dump");
        if (dir == null) return;
        java.nio.file.Path d = java.nio.file.Path.of(dir);
        java.nio.file.Files.createDirectories(d);
        write(d.resolve(scene + "-far.s16"), far, far.length);
        write(d.resolve(scene + "-raw.s16"), r.raw.floats(), r.raw.blocks * BLOCK);
        write(d.resolve(scene + "-processed.s16"), r.processed.floats(), r.processed.blocks * BLOCK);
        java.nio.file.Files.writeString(d.resolve(scene + "-offsets.txt"),
                r.raw.indexAt(r.startNs) + " " + r.processed.indexAt(r.startNs) + "\n");
    }

    static void write(java.nio.file.Path file, float[] x, int n) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(2 * n).order(ByteOrder.LITTLE_ENDIAN);
        for (int i = 0; i < n; i++) b.putShort((short) Math.max(-32768, Math.min(32767, Math.round(x[i]))));
        java.nio.file.Files.write(file, b.array());
    }

    // --- the report ------------------------------------------------------------------------------

    static String ok(boolean met) {
        return met ? "✓" : "✗";
    }

    /** Every scene on this server: the goals' table rows. Args: server name, then the scenes (default all). */
    public static void main(String[] args) throws Exception {
        String server = args.length > 0 ? args[0] : "server";
        List<String> scenes = args.length > 1 ? List.of(args).subList(1, args.length) : List.of("echo", "change", "gain");
        for (String scene : scenes) {
            switch (scene) {
                case "echo" -> {
                    for (int roomMs : Boolean.getBoolean("voice.wideRooms") ? new int[] {10, 30} : new int[] {10}) {
                        EchoFigures e = echoScene(roomMs);
                        System.out.printf(Locale.ROOT,
                                "| %s, room %d ms | echo 30 dB down after %.2f s %s (every window from %.2f s); %.1f dB down"
                                        + " once converged (4-8 s) %s | double talk: near end %.3f %s (unprocessed %.3f; the"
                                        + " near end alone %.3f) | echo delay %d ms, streams %d ms |%n",
                                server, roomMs, e.firstS, ok(e.firstS <= 2), e.convergedS, e.reductionDb,
                                ok(e.reductionDb >= 35), e.doubleTalk, ok(e.doubleTalk >= 0.9), e.doubleTalkRaw, e.nearAlone,
                                e.stats.getEchoDelayMs(), e.stats.getStreamDelayMs());
                    }
                }
                case "change" -> {
                    ChangeFigures c = changeScene(10, 60);
                    System.out.printf(Locale.ROOT,
                            "| %s, room 10 -> 60 ms at 6 s | %.1f dB down before; every window 30 dB down again after"
                                    + " %.2f s %s; %.1f dB down 2-5 s after |%n",
                            server, c.beforeDb, c.reconvergedS, ok(c.reconvergedS <= 1), c.afterDb);
                }
                case "gain" -> {
                    for (double level : new double[] {-45, -15}) {
                        GainFigures g = gainScene(level);
                        System.out.printf(Locale.ROOT,
                                "| %s, near end at %.0f dBFS | out %.1f dBFS from 3 s %s (target -26 ± 3); speech over"
                                        + " pause noise %.1f dB in, %.1f dB out %s; peak %.1f dBFS %s; gain %.1f dB |%n",
                                server, level, g.outDbfs, ok(Math.abs(g.outDbfs + 26) <= 3), g.inGapDb, g.outGapDb,
                                ok(g.outGapDb >= g.inGapDb - 6), g.peakDbfs, ok(g.peakDbfs < 0), g.gainDb);
                    }
                }
                default -> throw new IllegalArgumentException("no scene " + scene);
            }
        }
    }

    /**
     * A stream volume for pactl, {@code db} below full: the volume itself, on the servers' cubic
     * scale (65536 is 0 dB). A signed dB figure would be a change from the stream's volume, which
     * the server may have restored from an earlier stream of the same name (WirePlumber does):
     * a second room would then be 6 dB quieter than the first.
     */
    static String volume(double db) {
        return Long.toString(Math.round(65536 * Math.cbrt(Math.pow(10, db / 20))));
    }
}
