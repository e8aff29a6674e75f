package com.kovadne.lumisonde.demo;

import com.kovadne.lumisonde.macos.JniAudioDeviceChangeListener;
import com.kovadne.lumisonde.macos.JniMacosAudioDevices;
import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioDevice;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import picocli.CommandLine;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;

/**
 * A live voice call through the engine. A talker plays speech with noise into the "microphone"
 * device; the call captures it through the library's voice processor (noise suppression, gain
 * control, and with --echo echo cancellation against the "speaker" device, where a far-end
 * talker plays and whose monitor the server's room carries into the microphone), sends it at
 * 16 kHz through Opus over a simulated network with jitter and loss, decodes it and plays it
 * through the adaptive playback queue on the "far-end" device, whose monitor is recorded as what
 * the far end heard. With --live the user's own default input and output devices take the place
 * of all of them.
 */
@Command(name = "scripts/demo", mixinStandardHelpOptions = true, sortOptions = false,
        description = "A live voice call through libnative-pellucast: capture through the voice processor, 16 kHz, "
                + "Opus over a simulated network, adaptive playback. Writes WAV files, a summary and a picture.")
public final class LiveCallDemo implements Callable<Integer> {
    @Option(names = "--seconds", description = "length of the call (default: ${DEFAULT-VALUE})")
    double seconds = 10;

    @Option(names = "--text", description = "what the talker says (spoken by espeak-ng)")
    String text = "Hello, this is a call through the native engine. The noise you hear at the microphone "
            + "is suppressed before the voice is encoded, sent over a network that loses and delays "
            + "packets, and played back through an adaptive queue.";

    @Option(names = "--input", description = "a WAV file to play instead of --text")
    Path input;

    @Option(names = "--jitter-ms", description = "network delay spread in ms (default: ${DEFAULT-VALUE})")
    int jitterMs = 30;

    @Option(names = "--loss", description = "share of packets lost, 0 to 1 (default: ${DEFAULT-VALUE})")
    double loss = 0.03;

    /** An option that is on or off, written as such on the command line. */
    enum Switch { ON, OFF }

    @Option(names = "--fec", description = "in-band forward error correction, on or off (default: on)")
    Switch fec = Switch.ON;

    @Option(names = "--dtx", description = "discontinuous transmission (sparse packets in silence), on or off "
            + "(default: off)")
    Switch dtx = Switch.OFF;

    @Option(names = "--seed", description = "seed of the network and the noise (default: ${DEFAULT-VALUE})")
    long seed = 1;

    @Option(names = "--live", description = "use your default input and output devices: speak, hear yourself")
    boolean live;

    @Option(names = "--echo", description = "a far-end talker on the speaker, whose voice the server's room carries "
            + "into the microphone, and echo cancellation in the voice processor (with --live: against the playback)")
    boolean echo;

    @Option(names = "--agc", description = "gain control in the voice processor, to -26 dBFS, on or off (default: on)")
    Switch agc = Switch.ON;

    @Option(names = "--out", description = "folder for the WAV files, summary and picture (default: ${DEFAULT-VALUE})")
    Path out = Path.of("build/demo");

    public static void main(String[] args) {
        CommandLine cli = new CommandLine(new LiveCallDemo());
        cli.setCaseInsensitiveEnumValuesAllowed(true);
        // A bad option or an unreadable file is one line and status 2, never a stack trace.
        cli.setParameterExceptionHandler((e, a) -> {
            System.err.println("demo: " + e.getMessage() + " (see --help)");
            return 2;
        });
        cli.setExecutionExceptionHandler((e, c, p) -> {
            System.err.println("demo: " + e.getMessage());
            return e instanceof DemoException ? 2 : 1;
        });
        System.exit(cli.execute(args));
    }

    /** The private server scripts/demo started (--server): "pulseaudio" or "pipewire"; null with --live. */
    static String server() {
        return System.getProperty("pellucast.demo.server");
    }

    static String serverName() {
        String s = server();
        return s == null ? "your own default devices" : s.equals("pipewire") ? "PipeWire" : "PulseAudio";
    }

    /** A failure the user can mend (a file, a device, an option): said in one line. */
    static final class DemoException extends Exception {
        DemoException(String message) {
            super(message);
        }
    }

    @Override
    public Integer call() throws Exception {
        if (seconds <= 0 || seconds > 600) throw new DemoException("--seconds must be between 0 and 600");
        if (loss < 0 || loss > 1) throw new DemoException("--loss must be between 0 and 1");
        if (jitterMs < 0 || jitterMs > 2000) throw new DemoException("--jitter-ms must be between 0 and 2000");
        Files.createDirectories(out);

        short[] clean = live ? new short[0] : Speech.load(input, text, seconds);
        System.out.println(live
                ? "live: your default input and output devices carry the call; speak, and hear yourself back"
                : "embedded: a private " + serverName() + " with the devices \"microphone\", \"speaker\" and "
                        + "\"far-end\"" + (echo ? "; the room carries the speaker into the microphone, "
                        + Room.DELAY_MS + " ms late and " + Math.round(-Room.ATTENUATION_DB) + " dB down" : ""));

        AtomicBoolean stop = new AtomicBoolean();
        CountDownLatch finished = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            // Ctrl-C: end the call, then let the main thread close the streams and write the files.
            stop.set(true);
            try {
                finished.await(15, TimeUnit.SECONDS);
            } catch (InterruptedException ignored) {
                Thread.currentThread().interrupt();
            }
        }, "demo-shutdown"));

        try (JniMacosAudioDevices devices = JniMacosAudioDevices.create(new DeviceChanges())) {
            devices.listenToAudioDeviceListChanges();
            Devices d = findDevices();
            Call call = new Call(d, clean, seconds, jitterMs, loss, seed, live,
                    new Call.Options(fec == Switch.ON, dtx == Switch.ON, echo, agc == Switch.ON));
            Call.Result result = call.run(stop);
            Report.write(out, clean, result, jitterMs, loss);
        } finally {
            finished.countDown();
        }
        return 0;
    }

    /**
     * The devices of the call, by name on the embedded server, or the defaults with --live: the
     * near-end talker's mouth and the microphone (a sink and its monitor), the near end's
     * loudspeaker, and where the far end hears the call (a sink, and its monitor as the far end's ear).
     */
    record Devices(long talkerOut, long micIn, long speakerOut, long farEndOut, long earIn) {}

    private Devices findDevices() throws DemoException {
        List<JniAudioDevice> list;
        try (JniAudioManager m = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            list = m.getDevices();
        }
        if (list.isEmpty()) throw new DemoException("no audio devices: is a PulseAudio server running?");
        if (live) {
            long in = 0, outId = 0;
            for (JniAudioDevice d : list) {
                if (d.getIsDefaultInput()) in = d.getId();
                if (d.getIsDefaultOutput()) outId = d.getId();
            }
            if (in == 0 || outId == 0) throw new DemoException("no default input or output device");
            return new Devices(0, in, outId, outId, 0);
        }
        return new Devices(byName(list, "microphone", true), byName(list, "Monitor of microphone", false),
                byName(list, "speaker", true), byName(list, "far-end", true), byName(list, "Monitor of far-end", false));
    }

    private static long byName(List<JniAudioDevice> list, String name, boolean output) throws DemoException {
        for (JniAudioDevice d : list) {
            if (d.getName().equals(name) && (output ? d.getOutputChannels() > 0 : d.getInputChannels() > 0)) {
                return d.getId();
            }
        }
        throw new DemoException("no device \"" + name + "\": run the demo through scripts/demo");
    }

    /** Device changes during the call, printed as they come (on the host's notification thread). */
    private static final class DeviceChanges implements JniAudioDeviceChangeListener {
        @Override
        public void onListChanged() {
            System.out.printf(Locale.ROOT, "%n[device change] the list of audio devices changed%n");
        }

        @Override
        public void onFormatsChanged() {
            System.out.printf(Locale.ROOT, "%n[device change] a device's format changed%n");
        }
    }

    static void check(boolean ok, String message) throws DemoException {
        if (!ok) throw new DemoException(message);
    }

    static IOException unreadable(Path p, Exception cause) {
        return new IOException("cannot read " + p + ": " + cause.getMessage(), cause);
    }
}
