package com.kovadne.lumisonde.macos;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import com.kovadne.lumisonde.SoundServer;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** A watched device's new sample rate reaches onFormatsChanged, through JNI, on the host's thread. */
class FormatChangeTest {
    private static final String SERVER = Pulse.sharedServer();
    private static final String SINK = "pellucast_java_format";

    /**
     * A null sink loaded at 44100 Hz takes 48000 Hz when an idle moment lets a 48 kHz stream
     * reconfigure it: pactl play-sample of a 48 kHz sample does that.
     */
    @Test
    void aNewSampleRateCallsOnFormatsChangedAndNothingElse() throws Exception {
        // PipeWire keeps a null sink at the rate it was loaded with: no stream changes it there.
        assumeFalse(SoundServer.isPipeWire(), "PipeWire does not change a null sink's rate");
        RecordingListener witness = new RecordingListener(false);
        RecordingListener listener = new RecordingListener(false);
        Path wav = Files.createTempFile("pellucast-48k", ".wav");
        String sample = "pellucast_java_48k";
        try (JniMacosAudioDevices lists = JniMacosAudioDevices.create(witness);
                JniMacosAudioDevices formats = JniMacosAudioDevices.create(listener)) {
            lists.listenToAudioDeviceListChanges();
            String module = Pulse.pactl(SERVER, "load-module", "module-null-sink", "sink_name=" + SINK, "rate=44100");
            try {
                // The sink and its monitor are known to the device list once both are announced.
                assertTrue(witness.await(witness::lists, 2, 10), "the new sink was not announced");
                assertTrue(sinkRate().contains("44100Hz"), sinkRate());
                formats.listenToAudioDeviceFormatChanges();

                writeWav(wav, 48000, 2, 0.3);
                Pulse.pactl(SERVER, "upload-sample", wav.toString(), sample);
                Pulse.pactl(SERVER, "play-sample", sample, SINK);
                boolean heard = listener.await(listener::formats, 1, 10);
                assertTrue(sinkRate().contains("48000Hz"), "the server did not change the rate: " + sinkRate());
                assertTrue(heard, "no onFormatsChanged for the sink's new rate");
            } finally {
                Pulse.pactl(SERVER, "remove-sample", sample);
                Pulse.pactl(SERVER, "unload-module", module);
                Files.deleteIfExists(wav);
            }
        }
        assertEquals(0, listener.lists(), "a format change reached onListChanged");
        assertFalse(listener.sawJavaCreatedThread(), "onFormatsChanged ran on a thread that Java started");
    }

    private static String sinkRate() {
        return Pattern.compile("\n").splitAsStream(Pulse.pactl(SERVER, "list", "short", "sinks"))
                .filter(line -> line.contains(SINK))
                .findFirst()
                .orElse("no sink " + SINK);
    }

    /** A quiet 440 Hz tone as a 16-bit PCM WAV file. */
    private static void writeWav(Path path, int rate, int channels, double seconds) throws IOException {
        int frames = (int) (rate * seconds);
        int dataBytes = frames * channels * 2;
        ByteBuffer b = ByteBuffer.allocate(44 + dataBytes).order(ByteOrder.LITTLE_ENDIAN);
        b.put("RIFF".getBytes()).putInt(36 + dataBytes).put("WAVE".getBytes());
        b.put("fmt ".getBytes()).putInt(16).putShort((short) 1).putShort((short) channels).putInt(rate)
                .putInt(rate * channels * 2).putShort((short) (channels * 2)).putShort((short) 16);
        b.put("data".getBytes()).putInt(dataBytes);
        for (int i = 0; i < frames; i++) {
            short s = (short) (1000 * Math.sin(2 * Math.PI * 440 * i / rate));
            for (int c = 0; c < channels; c++) b.putShort(s);
        }
        Files.write(path, b.array());
    }
}
