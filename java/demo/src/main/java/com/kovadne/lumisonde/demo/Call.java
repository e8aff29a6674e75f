package com.kovadne.lumisonde.demo;

import com.kovadne.lumisonde.common.JniAudioOutputStats;
import com.kovadne.lumisonde.demo.LiveCallDemo.DemoException;
import com.kovadne.lumisonde.demo.LiveCallDemo.Devices;
import com.kovadne.lumisonde.libsamplerate.JniResamplerManager;
import com.kovadne.lumisonde.macos.JniMacosThreadUtils;
import com.kovadne.lumisonde.macos.JniQosClass;
import com.kovadne.lumisonde.opus.JniOpusApplication;
import com.kovadne.lumisonde.opus.JniOpusDecoderManager;
import com.kovadne.lumisonde.opus.JniOpusEncoderManager;
import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioErrorWrapper;
import com.kovadne.lumisonde.rtaudio.JniAudioFormat;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.kovadne.lumisonde.rtaudio.JniAudioOutputQueue;
import com.kovadne.lumisonde.voice.JniVoiceProcessor;
import com.kovadne.lumisonde.voice.JniVoiceStats;
import com.snapchat.djinni.Outcome;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.concurrent.locks.LockSupport;

/**
 * One call: the streams, the voice processor on the near end's capture (and, with an echo to
 * cancel, on its loudspeaker), the sending side (an encoding thread fed by the capture listener),
 * the network and the receiving side (on a thread of its own), and the status line while it runs.
 */
final class Call {
    static final int RATE = 48_000;
    static final int WIRE_RATE = 16_000;
    static final int BLOCK = RATE / 100;              // 10 ms per callback
    static final int BLOCK_BYTES = BLOCK * 2;         // mono, 16-bit
    static final long BLOCK_NS = 10_000_000L;
    /**
     * The far end plays in 5 ms buffers: the server holds two of the stream's periods and the
     * receiver keeps two buffers queued, so each is half the wait of a 10 ms one (about 19 ms
     * less mouth to ear on PulseAudio, 23 ms on PipeWire, with nothing more concealed or dropped).
     */
    static final int PLAY = BLOCK / 2;
    static final int PLAY_BYTES = PLAY * 2;
    static final long PLAY_NS = BLOCK_NS / 2;
    static final int PACKET_MS = 20;
    static final int PACKET = WIRE_RATE * PACKET_MS / 1000;  // samples per Opus packet
    static final int BITRATE = 24_000;
    static final double NOISE_SNR_DB = 5;
    static final int GAIN_TARGET_DBFS = -26;
    /** With --echo the far-end talker starts this long before the near end's. */
    static final long FAR_LEAD_MS = 2000;
    /** Blocks the capture listener may run ahead of the encoding thread: a quarter second. */
    static final int HAND_OFF_BLOCKS = 25;

    /** What the call measured and recorded, for the summary and the picture. */
    static final class Result {
        Recording microphone;  // the microphone as it was: a second capture of it, with no processor
        Recording processed;   // what the processor gave the call's capture listener: what is encoded
        Recording received;    // what the far end heard
        Recording played;      // what the receiver put into the playback queue
        Recording farTalker;   // --echo: the far-end talker as it was queued on the speaker
        int sent, lostOnTheWire, concealed, recovered, late, dropped, stretched, skipped, silent;
        long handOffDropped;   // blocks the encoding thread fell too far behind to take
        final List<double[]> queueTimeline = new ArrayList<>();  // {seconds, level, drops so far, peak, target ms}
        final List<double[]> voiceTimeline = new ArrayList<>();  // {seconds, gain dB}
        final AtomicLongArray stageNs = new AtomicLongArray(Stage.values().length);
        long blocks;
        double elapsedS;
        long timelineStartNs;  // time 0 of queueTimeline and voiceTimeline
        short[] noisy;         // what the near-end talker played into the microphone
        final List<String> qos = new java.util.concurrent.CopyOnWriteArrayList<>();
        Timing timing;
        short[] codecOnly;        // the processed speech through the codec with no network, after the call
        double codecDelayMs;      // resampling both ways and the codec's look-ahead, measured offline
        // The streams' own figures (frames each holds at the moment asked), over the call.
        final StreamLatency micLatency = new StreamLatency(), earLatency = new StreamLatency(),
                farEndLatency = new StreamLatency();
        boolean fec, dtx, echo, gainControl;
        JniVoiceStats voiceStats;  // the processor's, at the end of the call
        StatusLine analysis;  // says what the analysis after the call is doing
    }

    /**
     * The mean of a stream's latency figure over the moments it was asked. The figure moves over
     * a block with the moment, so those moments keep no step with the blocks; 0 (not reported)
     * is left out.
     */
    static final class StreamLatency {
        private double sum;
        private long n;

        void add(long frames) {
            if (frames == 0) return;
            sum += frames;
            n++;
        }

        /** Frames; 0 when never reported. */
        double frames() {
            return n == 0 ? 0 : sum / n;
        }
    }

    /**
     * Per packet, when it was sent, arrived and went out to the playback queue, and how many
     * buffers were waiting there. Written by the receiver's thread only and read after it has
     * been joined.
     */
    static final class Timing {
        static final byte DECODED = 1, RECOVERED = 2, CONCEALED = 3, SKIPPED = 4;  // SKIPPED: half of it played
        final long[] sentNs, arrivalNs, outNs, queueWaitNs;
        final byte[] how;
        final long[] targetNs;

        Timing(int packets) {
            sentNs = new long[packets];
            arrivalNs = new long[packets];
            outNs = new long[packets];
            queueWaitNs = new long[packets];
            targetNs = new long[packets];
            how = new byte[packets];
        }
    }

    /**
     * What the status line shows while the call runs. Each counter has one writer (the encoding
     * thread or the receiver's) and is read on the main thread, so each is an atomic: a plain
     * field written on one thread may never be seen, or be seen torn, on another.
     */
    private static final class Live {
        final AtomicLong blocks = new AtomicLong();
        final AtomicInteger concealed = new AtomicInteger(), recovered = new AtomicInteger(),
                late = new AtomicInteger(), stretched = new AtomicInteger(), skipped = new AtomicInteger(),
                silent = new AtomicInteger();
        final AtomicInteger queueLevel = new AtomicInteger(), queuePeak = new AtomicInteger(),
                queueDrops = new AtomicInteger();
        final AtomicLong targetNs = new AtomicLong(), bufferedNs = new AtomicLong();
        volatile double sentLevelDbfs = -120;  // the processed capture's level, smoothed over about 100 ms
        volatile JniVoiceStats voice;
    }

    enum Stage { DOWNSAMPLE, ENCODE, DECODE, UPSAMPLE }

    /**
     * Whether the encoder adds in-band redundancy (and the receiver uses it) and sends silence
     * sparsely; whether the processor cancels an echo and controls the gain.
     */
    record Options(boolean fec, boolean dtx, boolean echo, boolean gainControl) {}

    private final Devices devices;
    private final short[] clean;
    private final double seconds;
    private final boolean live;
    private final Network network;
    private final double loss;
    private final Options options;
    private final Result result = new Result();
    private final Live counters = new Live();
    private final StatusLine statusLine = StatusLine.onStandardOutput();
    private final BlockRing handOff = new BlockRing(HAND_OFF_BLOCKS, BLOCK_BYTES);

    Call(Devices devices, short[] clean, double seconds, int jitterMs, double loss, long seed, boolean live,
            Options options) {
        this.devices = devices;
        this.clean = clean;
        this.seconds = seconds;
        this.live = live;
        this.network = new Network(20, jitterMs, loss, seed);
        this.loss = loss;
        this.options = options;
    }

    Result run(AtomicBoolean stop) throws Exception {
        // The streams run while they settle (up to 6 s), while the far end of --echo talks alone
        // (2 s), for the call, and 0.6 s after it.
        int capacity = (int) ((seconds + 3) * RATE + 6 * RATE + FAR_LEAD_MS * RATE / 1000);
        result.microphone = new Recording(capacity);
        result.processed = new Recording(capacity);
        result.received = new Recording(capacity);
        result.played = new Recording(capacity + RATE);
        result.timing = new Timing((int) ((seconds + 10) * 1000 / PACKET_MS));
        result.noisy = live ? new short[0] : Speech.withNoise(clean, NOISE_SNR_DB, 7);
        result.fec = options.fec();
        result.dtx = options.dtx();
        result.echo = options.echo();
        result.gainControl = options.gainControl();
        result.codecDelayMs = codecDelayMs(options);
        // --echo on the private server: a far-end talker on the near end's loudspeaker, and the room.
        boolean farTalker = options.echo() && !live;
        short[] farVoice = farTalker ? Speech.farVoice() : null;
        if (farTalker) result.farTalker = new Recording(capacity);

        // One manager per stream: a manager holds one stream at a time. The processor serves the
        // call's capture and the playback whose echo that capture hears: the near end's loudspeaker,
        // or with --live the one playback, on the user's own loudspeaker. Closed in reverse: the
        // managers (and with them any stream still open) before the processor and the codecs.
        try (Room room = farTalker ? Room.load() : null;
             Encoder encoder = new Encoder();
             Receiver receiver = new Receiver();
             JniVoiceProcessor processor = JniVoiceProcessor.create(RATE, 1);
             JniAudioManager farEndManager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager micManager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager rawManager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager earManager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager talkerManager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager speakerManager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            processor.setNoiseSuppression(true);
            processor.setEchoCancellation(options.echo());
            processor.setGainControl(options.gainControl(), GAIN_TARGET_DBFS);
            micManager.setVoiceProcessor(processor);
            (live ? farEndManager : speakerManager).setVoiceProcessor(processor);

            JniAudioOutputQueue speaker = farTalker ? open(speakerManager.openOutputStream(devices.speakerOut(), RATE, 1,
                    JniAudioFormat.SINT16, BLOCK, BLOCK_BYTES, 1, 50, 0), "the speaker") : null;
            // The far end: the receiver keeps this queue nearly empty and feeds it just in time, so
            // the jitter buffer is the only place where audio waits for the network. It never holds
            // (minimum 0) and drops only if it is overfilled.
            JniAudioOutputQueue farEnd = open(farEndManager.openOutputStream(devices.farEndOut(), RATE, 1,
                    JniAudioFormat.SINT16, PLAY, PLAY_BYTES, 0, 40, 0), "the far end");
            receiver.farEnd = farEnd;
            if (!live) {
                ByteBuffer ear = ByteBuffer.allocateDirect(BLOCK_BYTES).order(ByteOrder.LITTLE_ENDIAN);
                opened(earManager.openInputStream(devices.earIn(), RATE, 1, JniAudioFormat.SINT16, ear, BLOCK_BYTES,
                        BLOCK, () -> result.received.append(ear, BLOCK)), "the far end's monitor");
            }
            ByteBuffer raw = ByteBuffer.allocateDirect(BLOCK_BYTES).order(ByteOrder.LITTLE_ENDIAN);
            opened(rawManager.openInputStream(devices.micIn(), RATE, 1, JniAudioFormat.SINT16, raw, BLOCK_BYTES,
                    BLOCK, () -> result.microphone.append(raw, BLOCK)), "the microphone (unprocessed)");
            // The call's capture: the processor has run on the block before the listener is
            // called; the listener only hands a copy to the encoding thread (BlockRing.offer).
            ByteBuffer input = ByteBuffer.allocateDirect(BLOCK_BYTES).order(ByteOrder.LITTLE_ENDIAN);
            opened(micManager.openInputStream(devices.micIn(), RATE, 1, JniAudioFormat.SINT16, input, BLOCK_BYTES,
                    BLOCK, () -> handOff.offer(input, System.nanoTime())), "the microphone");
            encoder.start();
            receiver.start();
            // A fresh PulseAudio stream takes a second or two to reach its pace: start talking then.
            awaitSteady(result.microphone, stop);
            // The far end greets first: the canceller learns the room while it talks alone.
            Thread far = farTalker ? startFarTalker(speaker, farVoice, stop) : null;
            if (far != null) Thread.sleep(FAR_LEAD_MS);
            Thread talker = live ? null : startTalker(talkerManager, stop);
            Thread.sleep(100);  // the threads say how their scheduling class was taken
            for (String q : result.qos) System.out.println(q);

            long start = System.nanoTime();
            result.timelineStartNs = start;
            long nextStatus = 0;
            int latencySamples = 0;
            while (!stop.get()) {
                double t = (System.nanoTime() - start) * 1e-9;
                if (t >= seconds + 0.6) break;  // the last words still travel the network and the queue
                result.queueTimeline.add(new double[] {t, counters.queueLevel.get(), counters.queueDrops.get(),
                        counters.queuePeak.get(), counters.targetNs.get() * 1e-6});
                if (System.nanoTime() >= nextStatus) {
                    JniVoiceStats v = processor.getStats();
                    counters.voice = v;
                    result.voiceTimeline.add(new double[] {t, v.getGainDb()});
                    statusLine.show(status(t));
                    nextStatus = System.nanoTime() + 250_000_000L;
                }
                result.farEndLatency.add(farEndManager.getStreamLatency());
                result.micLatency.add(micManager.getStreamLatency());
                if (!live) result.earLatency.add(earManager.getStreamLatency());
                try {
                    Thread.sleep(17 + latencySamples++ % 7); // no step with the 10 ms blocks
                } catch (InterruptedException e) {
                    break;  // Ctrl-C
                }
            }
            result.elapsedS = (System.nanoTime() - start) * 1e-9;
            result.voiceStats = processor.getStats();
            statusLine.end(status(result.elapsedS));
            result.analysis = StatusLine.onStandardOutput();
            result.analysis.show("analysing the recordings...");
            micManager.closeStream();
            rawManager.closeStream();
            encoder.stopAndJoin();
            receiver.stopAndJoin();
            for (Thread t : new Thread[] {talker, far}) {
                if (t == null) continue;
                t.interrupt();
                t.join();
            }
            talkerManager.closeStream();
            speakerManager.closeStream();
            farEndManager.closeStream();
            earManager.closeStream();
            farEnd.close();
            if (speaker != null) speaker.close();
        }
        // Every thread that wrote a counter has ended: take the final values.
        result.blocks = counters.blocks.get();
        result.concealed = counters.concealed.get();
        result.recovered = counters.recovered.get();
        result.late = counters.late.get();
        result.stretched = counters.stretched.get();
        result.skipped = counters.skipped.get();
        result.silent = counters.silent.get();
        result.dropped = counters.queueDrops.get();
        result.sent = network.sent();
        result.lostOnTheWire = network.lost();
        result.handOffDropped = handOff.dropped();
        // What the codec alone does to the processed speech: the far end can be no better.
        result.analysis.show("analysing the recordings... the codec alone");
        result.codecOnly = throughCodec(result.processed.samples(), options);
        return result;
    }

    private String status(double t) {
        double coreShare = 0;
        long total = 0;
        for (int i = 0; i < result.stageNs.length(); i++) total += result.stageNs.get(i);
        if (t > 0.1) coreShare = total * 1e-9 / t * 100;
        JniVoiceStats v = counters.voice;
        String voice = String.format(Locale.ROOT, "sent %4.0f dBFS", counters.sentLevelDbfs);
        if (v != null && options.gainControl()) voice += String.format(Locale.ROOT, " gain %+3.0f dB", v.getGainDb());
        if (v != null && options.echo()) {
            voice += String.format(Locale.ROOT, " ERLE %2.0f dB", v.getEchoReturnLossEnhancementDb());
        }
        return String.format(Locale.ROOT, "[%5.1f/%.1f s] %s | packets sent %4d lost %3d recovered %3d | "
                        + "jitter buffer %3.0f ms (target %3.0f) | queue %d | dropped %d | codec path %.1f%% of a core",
                Math.min(t, seconds), seconds, voice, network.sent(), network.lost(),
                counters.recovered.get(), counters.bufferedNs.get() * 1e-6, counters.targetNs.get() * 1e-6,
                counters.queueLevel.get(), counters.queueDrops.get(), coreShare);
    }

    /** The talker's mouth: plays the noisy speech into the "microphone" device at the real pace. */
    private Thread startTalker(JniAudioManager manager, AtomicBoolean stop) throws DemoException {
        JniAudioOutputQueue mouth = open(manager.openOutputStream(devices.talkerOut(), RATE, 1, JniAudioFormat.SINT16,
                BLOCK, BLOCK_BYTES, 1, 50, 0), "the microphone");
        return feed(mouth, result.noisy, null, stop, "talker", true);
    }

    /** The far-end talker of --echo: its voice, repeated, on the near end's loudspeaker for the call's length. */
    private Thread startFarTalker(JniAudioOutputQueue speaker, short[] voice, AtomicBoolean stop) {
        short[] timeline = new short[clean.length + (int) (FAR_LEAD_MS * RATE / 1000)];
        for (int i = 0; i < timeline.length; i++) timeline[i] = voice[i % voice.length];
        return feed(speaker, timeline, result.farTalker, stop, "far-end talker", false);
    }

    /**
     * Plays {@code pcm} on {@code queue} at the device's pace, recording what it queued into
     * {@code record} (if any), and closes the queue at the end if {@code closeAfter}.
     */
    private Thread feed(JniAudioOutputQueue queue, short[] pcm, Recording record, AtomicBoolean stop, String who,
            boolean closeAfter) {
        Thread t = new Thread(() -> {
            result.qos.add(qos(who));
            try {
                // Paced by the device: keep a few buffers waiting, so that nothing is dropped or held.
                for (int at = 0; at < pcm.length && !stop.get(); ) {
                    if (queue.getStats().getQueueSize() < 4) {
                        byte[] block = Pcm.toBytes(pcm, at, Math.min(BLOCK, pcm.length - at), BLOCK);
                        queue.enqueue(block);
                        if (record != null) record.append(block);
                        at += BLOCK;
                    } else {
                        Thread.sleep(2);
                    }
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            } finally {
                if (closeAfter) queue.close();
            }
        }, "demo-" + who.replace(' ', '-'));
        t.start();
        return t;
    }

    private static void awaitSteady(Recording r, AtomicBoolean stop) throws InterruptedException {
        long deadline = System.nanoTime() + 6_000_000_000L;
        while (!stop.get() && System.nanoTime() < deadline) {
            int before = r.length();
            Thread.sleep(200);
            if (r.length() - before >= RATE / 5 * 8 / 10) return;  // 80 % of real time
        }
    }

    private static String qos(String who) {
        Outcome<Byte, Integer> q = JniMacosThreadUtils.setQos(JniQosClass.USER_INTERACTIVE);
        String said = "thread class USER_INTERACTIVE on the " + who + " thread: "
                + (q.isSuccess() ? "set" : "refused by the system (errno " + q.errorOrNull() + ")");
        return said;  // printed once by the main thread
    }

    private static JniAudioOutputQueue open(Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o, String what)
            throws DemoException {
        if (o == null || !o.isSuccess()) {
            throw new DemoException("cannot play on " + what + ": " + describe(o == null ? null : o.errorOrNull()));
        }
        return o.result();
    }

    private static void opened(JniAudioErrorWrapper error, String what) throws DemoException {
        if (error != null) throw new DemoException("cannot capture " + what + ": " + describe(error));
    }

    private static String describe(JniAudioErrorWrapper e) {
        if (e == null) return "unknown error";
        if (e.getLib() != null) return e.getLib().getMessage() + " (" + e.getLib().getErrorCode() + ": " + e.getLib().getErrorText() + ")";
        return String.valueOf(e.getNonLib());
    }

    /**
     * How long the call's own processing holds a sound back (both resamplers and the encoder's
     * look-ahead): a voiced test sound through fresh copies of them, set as in the call.
     */
    private double codecDelayMs(Options options) {
        short[] voice = new short[RATE];
        double phase = 0;
        for (int i = 0; i < voice.length; i++) {
            double t = (double) i / RATE;
            phase += 2 * Math.PI * (140 + 60 * Math.sin(2 * Math.PI * 3 * t)) / RATE;
            double v = 0;
            for (int h = 1; h <= 8; h++) v += Math.sin(h * phase) / h;
            voice[i] = Pcm.clip(6000 * (0.3 + 0.7 * Math.abs(Math.sin(2 * Math.PI * 2.5 * t))) * v);
        }
        return Report.match(voice, throughCodec(voice, options)).lagSamples() * 1000.0 / RATE;
    }

    /** Audio through the call's resamplers and codec, set as in the call, with no network between them. */
    private short[] throughCodec(short[] audio, Options options) {
        Recording out = new Recording(audio.length + RATE);
        try (Encoder near = new Encoder(options, lossPercent()); Receiver far = new Receiver(options)) {
            for (int at = 0; at + BLOCK <= audio.length; at += BLOCK) {
                for (byte[] packet : near.packets(Pcm.toBytes(audio, at, BLOCK, BLOCK))) {
                    far.decodeInto(out, packet == null ? new byte[0] : packet);
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return out.samples();
    }

    private int lossPercent() {
        return (int) Math.round(loss * 100);
    }

    /**
     * The near end's sending side, on a thread of its own: takes each processed block from the
     * capture listener's hand-off, records it, resamples it to the wire's rate, encodes it and
     * sends the packets. Nothing here runs on the capture thread, so it may allocate and take its
     * time; it polls the hand-off every 0.5 ms (waking it from the capture thread would take a lock).
     */
    private final class Encoder extends Thread implements AutoCloseable {
        private static final long POLL_NS = 500_000L;
        private final JniResamplerManager down = JniResamplerManager.create(
                JniResamplerManager.SRC_SINC_FASTEST, RATE, WIRE_RATE, 16, 1);
        private final ByteBuffer packetOut = ByteBuffer.allocateDirect(1500);
        private final JniOpusEncoderManager encoder = JniOpusEncoderManager.create(packetOut);
        private final byte[] block = new byte[BLOCK_BYTES];
        private final byte[] wire = new byte[PACKET * 2 * 4];
        private final List<byte[]> ready = new ArrayList<>(2);
        private int wireBytes;
        private int seq;
        private long downsampleNs, encodeNs;  // of the last packets() call
        private double levelPower;
        private volatile boolean running = true;

        Encoder() {
            this(options, lossPercent());
        }

        Encoder(Options options, int lossPercent) {
            super("demo-encoder");
            check(encoder.start(WIRE_RATE, 1, JniOpusApplication.VOIP), "start");
            check(encoder.setEncoderBitrate(BITRATE), "bitrate");
            // The loss-rate hint makes the encoder spend bits on the redundancy (none at 0 %); a
            // real call takes it from the far end's reports, the demo from --loss.
            check(encoder.setInbandFec(options.fec()), "in-band FEC");
            check(encoder.setPacketLossPercentage(options.fec() ? Math.min(100, Math.max(lossPercent, 1)) : 0), "loss");
            check(encoder.setDtx(options.dtx()), "DTX");
        }

        private void check(String status, String what) {
            if (!status.isEmpty()) throw new IllegalStateException("Opus encoder " + what + ": libopus error " + status);
        }

        @Override
        public void run() {
            result.qos.add(qos("encoder"));
            while (true) {
                long capturedNs = handOff.poll(block);
                if (capturedNs < 0) {
                    if (!running) return;  // stopped, and every block taken
                    LockSupport.parkNanos(POLL_NS);
                    continue;
                }
                result.processed.append(block, capturedNs);
                level(block);
                for (byte[] packet : packets(block)) {
                    if (packet != null) {
                        network.send(seq, packet);
                    } else {
                        counters.silent.incrementAndGet();
                    }
                    seq++;
                }
                result.stageNs.addAndGet(Stage.DOWNSAMPLE.ordinal(), downsampleNs);
                result.stageNs.addAndGet(Stage.ENCODE.ordinal(), encodeNs);
                counters.blocks.incrementAndGet();
            }
        }

        /** The sent level for the status line: the block's power, smoothed over about ten blocks. */
        private void level(byte[] pcm) {
            double sum = 0;
            for (int i = 0; i + 1 < pcm.length; i += 2) {
                double s = (short) ((pcm[i] & 0xff) | (pcm[i + 1] << 8));
                sum += s * s;
            }
            levelPower += (sum / BLOCK - levelPower) * 0.1;
            counters.sentLevelDbfs = 10 * Math.log10(Math.max(levelPower, 1e-3) / (32768.0 * 32768.0));
        }

        /**
         * Resamples a 10 ms block to the wire's rate and encodes each full 20 ms: no packet, or
         * one. A null stands for silence under DTX (a packet of 2 bytes or less), which need not
         * be sent; it keeps its place in the sequence, and the far end conceals the gap.
         */
        List<byte[]> packets(byte[] block48k) {
            ready.clear();
            long t0 = System.nanoTime();
            byte[] narrow = down.process(block48k);
            long t1 = System.nanoTime();
            downsampleNs = t1 - t0;
            System.arraycopy(narrow, 0, wire, wireBytes, Math.min(narrow.length, wire.length - wireBytes));
            wireBytes = Math.min(wire.length, wireBytes + narrow.length);
            while (wireBytes >= PACKET * 2) {
                int n = encoder.encode(wire, 0, 1500, PACKET);
                System.arraycopy(wire, PACKET * 2, wire, 0, wireBytes - PACKET * 2);
                wireBytes -= PACKET * 2;
                if (n > 2) {
                    byte[] packet = new byte[n];
                    packetOut.get(0, packet);
                    ready.add(packet);
                } else if (n > 0) {
                    ready.add(null);
                } else {
                    throw new IllegalStateException("Opus encoder: libopus error " + n);
                }
            }
            encodeNs = System.nanoTime() - t1;
            return ready;
        }

        /** Takes the blocks still in the hand-off, then ends. */
        void stopAndJoin() throws InterruptedException {
            running = false;
            join();
        }

        @Override
        public void close() throws InterruptedException {
            if (isAlive()) stopAndJoin();
            encoder.destroy();
            down.destroy();
            encoder.close();
            down.close();
        }
    }

    /**
     * The far end, on a thread of its own. Packets wait in the jitter buffer until their turn;
     * the turn comes when the playback queue runs low (at most {@link #QUEUE_LOW} buffers
     * waiting), so the device's pace drives the playout and the queue stays nearly empty. A
     * packet missing at its turn is recovered from the next one's redundancy if that is here,
     * else concealed. When the playout runs more than 10 ms behind the buffer's schedule (the
     * jitter shrank) half of a quiet packet is left out; when it runs ahead (the jitter grew, or
     * the packet has not come yet) 10 ms of concealment fill in.
     */
    private final class Receiver extends Thread implements AutoCloseable {
        static final int QUEUE_LOW = 2;
        // Steps of 10 ms either way: the playout is kept within 10 ms of the schedule.
        private static final long SKIP_NS = 10_000_000L, FORCE_SKIP_NS = 40_000_000L, STRETCH_NS = 10_000_000L;
        private static final long STEP_NS = 10_000_000L;
        private final ByteBuffer audioOut = ByteBuffer.allocateDirect(PACKET * 2 * 6);
        private final JniOpusDecoderManager decoder = JniOpusDecoderManager.create(audioOut);
        private final JniResamplerManager up = JniResamplerManager.create(
                JniResamplerManager.SRC_SINC_FASTEST, WIRE_RATE, RATE, 16, 1);
        private final JitterBuffer buffer = new JitterBuffer(PACKET_MS * 1_000_000L);
        private final byte[] pending = new byte[BLOCK_BYTES * 8];
        private final boolean fec;
        private int pendingBytes;
        private boolean playing, lastQuiet = true;
        // How far behind the buffer's schedule the playout runs, smoothed over about ten turns:
        // the device takes its buffers in bursts, so a single turn's figure swings by a buffer or two.
        private double behindNs;
        private int lastLevel;
        private long lastPollNs, takenNs;  // when the device last took a buffer from the queue
        private volatile boolean running = true;
        JniAudioOutputQueue farEnd;

        Receiver() {
            this(options);
        }

        Receiver(Options options) {
            super("demo-receiver");
            fec = options.fec();
            String started = decoder.start(WIRE_RATE, 1);
            if (!started.isEmpty()) throw new IllegalStateException("Opus decoder: libopus error " + started);
        }

        @Override
        public void run() {
            result.qos.add(qos("receiver"));
            Timing timing = result.timing;
            int drops = 0, peak = 0;
            while (running) {
                for (Network.Packet p; (p = network.poll()) != null; ) {
                    if (p.seq() < timing.sentNs.length) {
                        timing.sentNs[p.seq()] = p.sentNs();
                        timing.arrivalNs[p.seq()] = p.arrivalNs();
                    }
                    if (!buffer.put(p.seq(), p.data(), p.arrivalNs())) counters.late.incrementAndGet();
                }
                counters.targetNs.set(buffer.targetNs());
                // This thread alone reads the queue's statistics (reading resets the peak and the
                // drops) and publishes them for the status line.
                JniAudioOutputStats s = farEnd.getStats();
                int level = (int) s.getQueueSize();
                drops += (int) s.getDiscardedBufferCount();
                peak = Math.max(peak, (int) s.getMaxQueueSize());
                long now = System.nanoTime();
                // Fewer buffers than last time: the device took one since then, about halfway.
                if (level < lastLevel) takenNs = (lastPollNs + now) / 2;
                if (!playing && buffer.started() && now >= buffer.playoutNs(buffer.next())) playing = true;
                while (playing && level < QUEUE_LOW) level += turn(now, level);
                lastLevel = level;
                lastPollNs = now;
                counters.queueLevel.set(level);
                counters.queuePeak.set(peak);
                counters.queueDrops.set(drops);
                try {
                    Thread.sleep(1);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }

        /** One turn of the playout; returns the buffers it queued. */
        private int turn(long now, int level) {
            Timing timing = result.timing;
            int seq = buffer.next();
            behindNs += (now - buffer.playoutNs(seq) - behindNs) * 0.1;
            byte[] packet = buffer.get(seq);
            byte[] following = buffer.get(seq + 1);
            // A missing packet is waited for while the playout is ahead of the schedule; one step
            // longer if neither it nor the next (whose redundancy could replace it) has come.
            boolean wait = packet == null && (behindNs < 0 || (fec && following == null && behindNs < STEP_NS));
            if (wait || (behindNs < -STRETCH_NS && lastQuiet)) {
                counters.stretched.incrementAndGet();
                behindNs += STEP_NS;
                return play(0, decoder.decode(new byte[0], PACKET / 2), now);
            }
            boolean inRange = seq < timing.how.length;
            if (packet != null && (behindNs > FORCE_SKIP_NS || (behindNs > SKIP_NS && lastQuiet))) {
                // Only the second half of this packet is played: the whole is decoded, so that
                // the decoder's state stays in step.
                int n = decode(packet, false);
                buffer.advance();
                behindNs -= STEP_NS;
                counters.skipped.incrementAndGet();
                if (inRange) timing.how[seq] = Timing.SKIPPED;
                int half = n / 4 * 2;  // whole samples
                return play(half, n - half, now);
            }
            int n;
            byte how;
            if (packet != null) {
                n = decode(packet, false);
                how = Timing.DECODED;
            } else if (fec && following != null) {
                n = decode(following, true);
                how = Timing.RECOVERED;
                counters.recovered.incrementAndGet();
            } else {
                n = decode(new byte[0], false);
                how = Timing.CONCEALED;
                counters.concealed.incrementAndGet();
            }
            buffer.advance();
            if (inRange) {
                timing.how[seq] = how;
                timing.outNs[seq] = now;
                // The buffers ahead, and what is left of the one the device plays now.
                timing.queueWaitNs[seq] = level * PLAY_NS + Math.max(0, PLAY_NS - (now - takenNs));
                timing.targetNs[seq] = buffer.targetNs();
                if (how == Timing.DECODED) counters.bufferedNs.set(now - timing.arrivalNs[seq]);
            }
            return play(0, n, now);
        }

        private int decode(byte[] packet, boolean fromNext) {
            long t0 = System.nanoTime();
            int n = fromNext ? decoder.decodeFec(packet, PACKET) : decoder.decode(packet, PACKET);
            result.stageNs.addAndGet(Stage.DECODE.ordinal(), System.nanoTime() - t0);
            return n;
        }

        /** Resamples the decoded audio ({@code bytes} from {@code from}) and queues each full 10 ms of it; returns the buffers queued. */
        private int play(int from, int bytes, long now) {
            if (bytes <= 0) return 0;
            byte[] narrow = new byte[bytes];
            audioOut.get(from, narrow);
            lastQuiet = quiet(narrow);
            long t1 = System.nanoTime();
            byte[] wide = up.process(narrow);
            result.stageNs.addAndGet(Stage.UPSAMPLE.ordinal(), System.nanoTime() - t1);
            result.played.append(wide, now);  // what went into the queue, and when
            System.arraycopy(wide, 0, pending, pendingBytes, Math.min(wide.length, pending.length - pendingBytes));
            pendingBytes = Math.min(pending.length, pendingBytes + wide.length);
            int queued = 0;
            while (pendingBytes >= PLAY_BYTES) {
                farEnd.enqueue(Arrays.copyOf(pending, PLAY_BYTES));
                System.arraycopy(pending, PLAY_BYTES, pending, 0, pendingBytes - PLAY_BYTES);
                pendingBytes -= PLAY_BYTES;
                queued++;
            }
            return queued;
        }

        /** Decodes one packet (or its redundancy) into {@code out}, outside a call: for the delay measurement. */
        void decodeInto(Recording out, byte[] packet) {
            int n = decoder.decode(packet, PACKET);
            if (n <= 0) return;
            byte[] narrow = new byte[n];
            audioOut.get(0, narrow);
            out.append(up.process(narrow));
        }

        private static boolean quiet(byte[] pcm) {
            int peak = 0;
            for (int i = 0; i + 1 < pcm.length; i += 2) {
                peak = Math.max(peak, Math.abs((short) ((pcm[i] & 0xff) | (pcm[i + 1] << 8))));
            }
            return peak < 1000;
        }

        void stopAndJoin() throws InterruptedException {
            running = false;
            join();
        }

        @Override
        public void close() throws InterruptedException {
            if (isAlive()) stopAndJoin();
            decoder.destroy();
            up.destroy();
            decoder.close();
            up.close();
        }
    }
}
