package com.kovadne.lumisonde.reliability;

import com.kovadne.lumisonde.libsamplerate.JniResamplerManager;
import com.kovadne.lumisonde.macos.JniAudioDeviceChangeListener;
import com.kovadne.lumisonde.macos.JniMacosAudioDevices;
import com.kovadne.lumisonde.noise.JniNoiseManager;
import com.kovadne.lumisonde.opus.JniOpusApplication;
import com.kovadne.lumisonde.opus.JniOpusDecoderManager;
import com.kovadne.lumisonde.opus.JniOpusEncoderManager;
import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioDevice;
import com.kovadne.lumisonde.rtaudio.JniAudioErrorWrapper;
import com.kovadne.lumisonde.rtaudio.JniAudioFormat;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.kovadne.lumisonde.rtaudio.JniAudioOutputQueue;
import com.snapchat.djinni.Outcome;
import com.kovadne.lumisonde.whiteboard.JniWhiteboard;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;

/**
 * Run in a child JVM with a fixed, pre-touched heap, so that its resident size moves only with
 * native memory: one kind of object made, used and closed in a loop. Prints
 * "rss-growth-kb N threads-before N threads-after N native-threads-before N native-threads-after N" for the parent test.
 * Arguments: the kind, the number of measured cycles.
 */
public final class CyclesMain {
    private static final byte[] FRAME = new byte[960];

    private static final int STREAM_FRAMES = 480;
    private static final int STREAM_BYTES = STREAM_FRAMES * 2 * 2; // 16-bit stereo

    static long defaultDevice(JniAudioManager m, boolean output) {
        for (JniAudioDevice d : m.getDevices()) {
            if (output ? d.getIsDefaultOutput() : d.getIsDefaultInput()) return d.getId();
        }
        throw new IllegalStateException("no default " + (output ? "output" : "input") + " in " + m.getDevices());
    }

    private static JniAudioManager player, streams;
    private static long outputId, inputId;

    static JniAudioManager streamManager() {
        if (streams == null) {
            streams = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
            outputId = defaultDevice(streams, true);
            inputId = defaultDevice(streams, false);
        }
        return streams;
    }

    /**
     * A playback stream on the default sink for the whole run, made before the baseline: closing a
     * capture stream waits for its pending read, and an idle null sink's monitor delivers only
     * every 2 s or so; a playing sink delivers every period.
     */
    static void keepSinkBusy() {
        if (player != null) return;
        player = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
        Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = player.openOutputStream(defaultDevice(player, true),
                48000, 2, JniAudioFormat.SINT16, STREAM_FRAMES, STREAM_BYTES, 0, 8, 0);
        if (!o.isSuccess()) throw new IllegalStateException("player open failed: " + o.errorOrNull());
    }

    static final Map<String, Runnable> CYCLES = Map.of(
            "noise", () -> {
                try (JniNoiseManager n = JniNoiseManager.create()) {
                    n.enableVoiceDetectionCutoff(500, 0.9f, 0f);
                    n.processFrame(FRAME, 0, FRAME.length);
                }
            },
            "resampler", () -> {
                try (JniResamplerManager r = JniResamplerManager.create(JniResamplerManager.SRC_SINC_FASTEST, 48000, 16000, 16, 1)) {
                    r.process(FRAME);
                    r.destroy();
                }
            },
            "opus", () -> {
                ByteBuffer packets = ByteBuffer.allocateDirect(1500), audio = ByteBuffer.allocateDirect(3840);
                try (JniOpusEncoderManager e = JniOpusEncoderManager.create(packets);
                     JniOpusDecoderManager d = JniOpusDecoderManager.create(audio)) {
                    e.start(48000, 1, JniOpusApplication.VOIP);
                    int n = e.encode(FRAME, 0, 1500, 480);
                    byte[] packet = new byte[Math.max(n, 0)];
                    packets.get(0, packet);
                    d.start(48000, 1);
                    d.decode(packet, 480);
                    e.destroy();
                    d.destroy();
                }
            },
            "whiteboard", () -> {
                try (JniWhiteboard w = JniWhiteboard.create()) {
                    w.sendAndReceiveArray(FRAME);
                    w.sendAndReceiveDataview(ByteBuffer.allocateDirect(64));
                }
            },
            "manager", () -> {
                try (JniAudioManager m = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
                    m.getDevices();
                }
            },
            // One manager for the run, as an application keeps its own.
            "output", () -> {
                JniAudioManager m = streamManager();
                Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> o = m.openOutputStream(outputId, 48000, 2,
                        JniAudioFormat.SINT16, STREAM_FRAMES, STREAM_BYTES, 0, 8, 0);
                if (!o.isSuccess()) throw new IllegalStateException("output open failed: " + o.errorOrNull());
                try (JniAudioOutputQueue q = o.result()) {
                    q.enqueue(new byte[STREAM_BYTES]);
                    q.getStats();
                    m.closeStream();
                }
            },
            "input", () -> {
                keepSinkBusy();
                JniAudioManager m = streamManager();
                JniAudioErrorWrapper e = m.openInputStream(inputId, 48000, 2, JniAudioFormat.SINT16,
                        ByteBuffer.allocateDirect(STREAM_BYTES), STREAM_BYTES, STREAM_FRAMES, () -> {});
                if (e != null) throw new IllegalStateException("input open failed: " + e);
                m.closeStream();
            },
            "devices", () -> {
                try (JniMacosAudioDevices d = JniMacosAudioDevices.create(new JniAudioDeviceChangeListener() {
                    @Override
                    public void onListChanged() {}

                    @Override
                    public void onFormatsChanged() {}
                })) {
                    d.listenToAudioDeviceListChanges();
                    d.listenToAudioDeviceFormatChanges();
                }
            });

    public static void main(String[] args) throws Exception {
        Runnable cycle = CYCLES.get(args[0]);
        int count = Integer.parseInt(args[1]);
        for (int i = 0; i < Math.max(200, count / 2); i++) cycle.run();  // warm-up: caches, arenas, JIT
        settle();
        long rssBefore = rssKb();
        int threadsBefore = Thread.activeCount();
        long nativeBefore = nativeThreads();
        for (int i = 0; i < count; i++) cycle.run();
        settle();
        long rssAfter = rssKb();
        System.out.println("rss-growth-kb " + (rssAfter - rssBefore) + " threads-before " + threadsBefore
                + " threads-after " + Thread.activeCount() + " native-threads-before " + nativeBefore
                + " native-threads-after " + nativeThreads());
    }

    /** Lets the cleaner and the collector finish with what the cycles dropped. */
    private static void settle() throws InterruptedException {
        for (int i = 0; i < 5; i++) {
            System.gc();
            Thread.sleep(100);
        }
    }

    private static long rssKb() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("\\D", ""));
        }
        throw new IllegalStateException("no VmRSS");
    }

    private static long nativeThreads() throws IOException {
        try (var s = Files.list(Path.of("/proc/self/task"))) {
            return s.count();
        }
    }
}
