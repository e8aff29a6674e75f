package com.kovadne.lumisonde.demo;

import com.kovadne.lumisonde.common.JniAudioOutputStats;
import com.kovadne.lumisonde.demo.LiveCallDemo.DemoException;
import com.kovadne.lumisonde.demo.LiveCallDemo.Devices;
import com.kovadne.lumisonde.libsamplerate.JniResamplerManager;
import com.kovadne.lumisonde.macos.JniMacosThreadUtils;
import com.kovadne.lumisonde.macos.JniQosClass;
import com.kovadne.lumisonde.noise.JniNoiseManager;
import com.kovadne.lumisonde.opus.JniOpusApplication;
import com.kovadne.lumisonde.opus.JniOpusDecoderManager;
import com.kovadne.lumisonde.opus.JniOpusEncoderManager;
import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioErrorWrapper;
import com.kovadne.lumisonde.rtaudio.JniAudioFormat;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.kovadne.lumisonde.rtaudio.JniAudioOutputQueue;
import com.snapchat.djinni.Outcome;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLongArray;

/**
 * One call: the streams, the sending side (on the capture listener's thread), the network and
 * the receiving side (on a thread of its own), and the status line while it runs.
 */
final class Call {
    static final int RATE = 48_000;
    static final int WIRE_RATE = 16_000;
    static final int BLOCK = RATE / 100;              // 10 ms per callback
    static final int BLOCK_BYTES = BLOCK * 2;         // mono, 16-bit
    static final int PACKET = WIRE_RATE / 50;         // 20 ms per Opus packet
    static final int BITRATE = 24_000;
    static final double NOISE_SNR_DB = 5;

    /** What the call measured and recorded, for the summary and the picture. */
    static final class Result {
        Recording captured, denoised, received;
        int sent, lostOnTheWire, concealed, reordered, late, dropped;
        final List<double[]> queueTimeline = new ArrayList<>();  // {seconds, level, drops so far}
        final AtomicLongArray stageNs = new AtomicLongArray(Stage.values().length);
        long blocks;
        double elapsedS;
        long timelineStartNs;  // time 0 of queueTimeline
        short[] noisy;
        final List<String> qos = new java.util.concurrent.CopyOnWriteArrayList<>();
        EchoPath echo;  // --echo
    }

    enum Stage { DENOISE, DOWNSAMPLE, ENCODE, DECODE, UPSAMPLE }

    private final Devices devices;
    private final short[] clean;
    private final double seconds;
    private final boolean live;
    private final Network network;
    private final int jitterMs;
    private final Result result = new Result();
    /** --echo: the room's echo and its canceller in the capture path (EchoPath); null without. */
    EchoPath echo;

    Call(Devices devices, short[] clean, double seconds, int jitterMs, double loss, long seed, boolean live) {
        this.devices = devices;
        this.clean = clean;
        this.seconds = seconds;
        this.live = live;
        this.network = new Network(20, jitterMs, loss, seed);
        this.jitterMs = jitterMs;
    }

    Result run(AtomicBoolean stop) throws Exception {
        int capacity = (int) ((seconds + 3) * RATE);
        result.captured = new Recording(capacity);
        result.denoised = new Recording(capacity);
        result.received = new Recording(capacity);
        result.noisy = live ? new short[0] : Speech.withNoise(clean, NOISE_SNR_DB, 7);
        result.echo = echo;

        // One manager per stream: a manager holds one stream at a time.
        // Closed in reverse: the managers (and with them any stream still open) before the codecs.
        try (Sender sender = new Sender();
             Receiver receiver = new Receiver();
             JniAudioManager speakerManager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager micManager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager earManager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
             JniAudioManager talkerManager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            // The far end: the adaptive queue absorbs the network's jitter (2 to 8 buffers of 10 ms).
            JniAudioOutputQueue speaker = open(speakerManager.openOutputStream(devices.speakerOut(), RATE, 1,
                    JniAudioFormat.SINT16, BLOCK, BLOCK_BYTES, 3, 10, 200), "speaker");
            receiver.speaker = speaker;
            if (!live) {
                ByteBuffer ear = ByteBuffer.allocateDirect(BLOCK_BYTES).order(ByteOrder.LITTLE_ENDIAN);
                opened(earManager.openInputStream(devices.earIn(), RATE, 1, JniAudioFormat.SINT16, ear, BLOCK_BYTES,
                        BLOCK, () -> result.received.append(ear, BLOCK)), "the speaker's monitor");
            }
            opened(micManager.openInputStream(devices.micIn(), RATE, 1, JniAudioFormat.SINT16, sender.input,
                    BLOCK_BYTES, BLOCK, sender), "the microphone");
            receiver.start();
            // A fresh PulseAudio stream takes a second or two to reach its pace: start talking then.
            awaitSteady(result.captured, stop);
            Thread talker = live ? null : startTalker(talkerManager, stop);
            Thread.sleep(100);  // the threads say how their scheduling class was taken
            for (String q : result.qos) System.out.println(q);

            long start = System.nanoTime();
            result.timelineStartNs = start;
            long nextStatus = 0;
            int drops = 0;
            while (!stop.get()) {
                double t = (System.nanoTime() - start) * 1e-9;
                if (t >= seconds + 0.6) break;  // the last words still travel the network and the queue
                JniAudioOutputStats s = speaker.getStats();
                drops += (int) s.getDiscardedBufferCount();
                result.queueTimeline.add(new double[] {t, s.getQueueSize(), drops, s.getMaxQueueSize()});
                if (System.nanoTime() >= nextStatus) {
                    status(t, s, drops);
                    nextStatus = System.nanoTime() + 250_000_000L;
                }
                try {
                    Thread.sleep(20);
                } catch (InterruptedException e) {
                    break;  // Ctrl-C
                }
            }
            System.out.println();
            result.elapsedS = (System.nanoTime() - start) * 1e-9;
            result.dropped = drops;
            micManager.closeStream();
            receiver.stopAndJoin();
            if (talker != null) {
                talker.interrupt();
                talker.join();
                talkerManager.closeStream();
            }
            speakerManager.closeStream();
            earManager.closeStream();
            speaker.close();
        }
        result.sent = network.sent();
        result.lostOnTheWire = network.lost();
        return result;
    }

    private void status(double t, JniAudioOutputStats s, int drops) {
        double coreShare = 0;
        long total = 0;
        for (int i = 0; i < result.stageNs.length(); i++) total += result.stageNs.get(i);
        if (t > 0.1) coreShare = total * 1e-9 / t * 100;
        System.out.printf(Locale.ROOT, "\r[%5.1f/%.1f s] voice %-3s | packets sent %4d lost %3d | queue %2d (peak %2d) "
                        + "| dropped %3d | pipeline %.1f%% of a core ",
                Math.min(t, seconds), seconds, voiceActive ? "on" : "off", network.sent(), network.lost(),
                s.getQueueSize(), s.getMaxQueueSize(), drops, coreShare);
        System.out.flush();
    }

    private volatile boolean voiceActive;

    /** The talker's mouth: plays the noisy speech into the "microphone" device at the real pace. */
    private Thread startTalker(JniAudioManager manager, AtomicBoolean stop) throws DemoException {
        JniAudioOutputQueue mouth = open(manager.openOutputStream(devices.talkerOut(), RATE, 1, JniAudioFormat.SINT16,
                BLOCK, BLOCK_BYTES, 1, 50, 0), "the microphone");
        Thread t = new Thread(() -> {
            result.qos.add(qos("talker"));
            try (mouth) {
                // Paced by the device: keep a few buffers waiting, so that nothing is dropped or held.
                for (int at = 0; at < result.noisy.length && !stop.get(); ) {
                    if (mouth.getStats().getQueueSize() < 4) {
                        mouth.enqueue(Pcm.toBytes(result.noisy, at, Math.min(BLOCK, result.noisy.length - at), BLOCK));
                        at += BLOCK;
                    } else {
                        Thread.sleep(2);
                    }
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "demo-talker");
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
        System.out.println(said);
        return said;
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

    /** The near end: runs on the capture thread, inside the listener, once per 10 ms block. */
    private final class Sender implements com.kovadne.lumisonde.rtaudio.JniAudioInputListener, AutoCloseable {
        final ByteBuffer input = ByteBuffer.allocateDirect(BLOCK_BYTES).order(ByteOrder.LITTLE_ENDIAN);
        private final JniNoiseManager noise = JniNoiseManager.create();
        private final JniResamplerManager down = JniResamplerManager.create(
                JniResamplerManager.SRC_SINC_FASTEST, RATE, WIRE_RATE, 16, 1);
        private final ByteBuffer packetOut = ByteBuffer.allocateDirect(1500);
        private final JniOpusEncoderManager encoder = JniOpusEncoderManager.create(packetOut);
        private final byte[] block = new byte[BLOCK_BYTES];
        private final byte[] wire = new byte[PACKET * 2 * 4];
        private int wireBytes;
        private int seq;

        Sender() {
            noise.enableVoiceDetectionCutoff(400, 0.6f, 0.0f);
            String started = encoder.start(WIRE_RATE, 1, JniOpusApplication.VOIP);
            if (!started.isEmpty()) throw new IllegalStateException("Opus encoder: libopus error " + started);
            encoder.setEncoderBitrate(BITRATE);
        }

        @Override
        public void onInputAvailable() {
            input.get(0, block);  // the buffer is ours only until this method returns
            result.captured.append(input, BLOCK);
            // --echo: the room's echo joins the block, and the canceller takes it out again.
            byte[] mic = echo != null ? echo.process(block) : block;
            long t0 = System.nanoTime();
            Outcome<byte[], String> denoised = noise.processFrame(mic, 0, BLOCK_BYTES);
            byte[] clean = denoised.isSuccess() ? denoised.result() : mic;
            long t1 = System.nanoTime();
            result.denoised.append(clean);
            voiceActive = !Pcm.silent(clean);
            byte[] narrow = down.process(clean);
            long t2 = System.nanoTime();
            System.arraycopy(narrow, 0, wire, wireBytes, Math.min(narrow.length, wire.length - wireBytes));
            wireBytes = Math.min(wire.length, wireBytes + narrow.length);
            long encodeNs = 0;
            while (wireBytes >= PACKET * 2) {
                long e0 = System.nanoTime();
                int n = encoder.encode(wire, 0, 1500, PACKET);
                encodeNs += System.nanoTime() - e0;
                System.arraycopy(wire, PACKET * 2, wire, 0, wireBytes - PACKET * 2);
                wireBytes -= PACKET * 2;
                if (n > 0) {
                    byte[] packet = new byte[n];
                    packetOut.get(0, packet);
                    network.send(seq++, packet);
                }
            }
            result.stageNs.addAndGet(Stage.DENOISE.ordinal(), t1 - t0);
            result.stageNs.addAndGet(Stage.DOWNSAMPLE.ordinal(), t2 - t1);
            result.stageNs.addAndGet(Stage.ENCODE.ordinal(), encodeNs);
            result.blocks++;
        }

        @Override
        public void close() {
            encoder.destroy();
            down.destroy();
            encoder.close();
            down.close();
            noise.close();
        }
    }

    /** The far end: takes packets as the network delivers them, conceals lost ones, fills the queue. */
    private final class Receiver extends Thread implements AutoCloseable {
        private final ByteBuffer audioOut = ByteBuffer.allocateDirect(PACKET * 2 * 6);
        private final JniOpusDecoderManager decoder = JniOpusDecoderManager.create(audioOut);
        private final JniResamplerManager up = JniResamplerManager.create(
                JniResamplerManager.SRC_SINC_FASTEST, WIRE_RATE, RATE, 16, 1);
        private final byte[] pending = new byte[BLOCK_BYTES * 8];
        private int pendingBytes;
        private int expected;
        private volatile boolean running = true;
        private final long reorderNs = Math.max(20, jitterMs) * 1_000_000L;
        JniAudioOutputQueue speaker;

        Receiver() {
            super("demo-receiver");
            String started = decoder.start(WIRE_RATE, 1);
            if (!started.isEmpty()) throw new IllegalStateException("Opus decoder: libopus error " + started);
        }

        @Override
        public void run() {
            result.qos.add(qos("receiver"));
            // Packets wait here for the ones they overtook, at most reorderNs; a gap still open
            // then is a lost packet, which the decoder conceals.
            java.util.TreeMap<Integer, Long> arrivals = new java.util.TreeMap<>();
            java.util.Map<Integer, byte[]> waiting = new java.util.HashMap<>();
            while (running) {
                Network.Packet p;
                try {
                    p = network.receive(2);
                } catch (InterruptedException e) {
                    return;
                }
                long now = System.nanoTime();
                if (p != null) {
                    if (p.seq() < expected) {
                        result.late++;  // its place was concealed already
                    } else {
                        if (!arrivals.isEmpty() && p.seq() < arrivals.lastKey()) result.reordered++;
                        arrivals.put(p.seq(), now);
                        waiting.put(p.seq(), p.data());
                    }
                }
                while (!arrivals.isEmpty()) {
                    int first = arrivals.firstKey();
                    if (first == expected) {
                        arrivals.pollFirstEntry();
                        play(waiting.remove(first));
                        expected++;
                    } else if (now - arrivals.firstEntry().getValue() > reorderNs) {
                        play(new byte[0]);
                        result.concealed++;
                        expected++;
                    } else {
                        break;
                    }
                }
            }
        }

        private void play(byte[] packet) {
            long t0 = System.nanoTime();
            int n = decoder.decode(packet, PACKET);
            long t1 = System.nanoTime();
            if (n <= 0) return;
            byte[] narrow = new byte[n];
            audioOut.get(0, narrow);
            byte[] wide = up.process(narrow);
            long t2 = System.nanoTime();
            result.stageNs.addAndGet(Stage.DECODE.ordinal(), t1 - t0);
            result.stageNs.addAndGet(Stage.UPSAMPLE.ordinal(), t2 - t1);
            System.arraycopy(wide, 0, pending, pendingBytes, Math.min(wide.length, pending.length - pendingBytes));
            pendingBytes = Math.min(pending.length, pendingBytes + wide.length);
            while (pendingBytes >= BLOCK_BYTES) {
                speaker.enqueue(Arrays.copyOf(pending, BLOCK_BYTES));
                System.arraycopy(pending, BLOCK_BYTES, pending, 0, pendingBytes - BLOCK_BYTES);
                pendingBytes -= BLOCK_BYTES;
            }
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
