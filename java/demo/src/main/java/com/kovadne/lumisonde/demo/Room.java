package com.kovadne.lumisonde.demo;

import com.kovadne.lumisonde.demo.LiveCallDemo.DemoException;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * {@code --echo}: the near end's room on the sound server, a loopback module that carries what the
 * "speaker" sink plays (its monitor) into the "microphone" sink, {@link #DELAY_MS} late and
 * {@link #ATTENUATION_DB} down, so that the echo takes the devices' own path: played by a stream,
 * mixed by the server, captured by another stream.
 *
 * <p>The delay is the loopback's latency target, the same on both servers so that their figures
 * compare. PulseAudio's loopback steers that latency by its rate, so the echo there drifts by a few
 * frames a second (more while its rate settles), which the processor follows as it would two
 * devices' clocks. The attenuation is a laptop's: the echo about as loud as the near end.
 */
final class Room implements AutoCloseable {
    static final int DELAY_MS = 40;
    static final double ATTENUATION_DB = -6;

    private final int module;

    private Room(int module) {
        this.module = module;
    }

    /** Loads the loopback and sets its stream's volume to the attenuation. */
    static Room load() throws IOException, InterruptedException, DemoException {
        int module;
        try {
            module = Integer.parseInt(pactl("load-module", "module-loopback", "source=speaker.monitor",
                    "sink=microphone", "latency_msec=" + DELAY_MS, "source_dont_move=true", "sink_dont_move=true"));
        } catch (IOException | NumberFormatException e) {
            throw new DemoException("the server refused the room (a loopback from speaker.monitor into microphone): "
                    + e.getMessage());
        }
        Room room = new Room(module);
        try {
            // The loopback's playback stream shows up once the server has linked it.
            Pattern own = Pattern.compile("Sink Input #(\\d+)[^#]*?Owner Module: " + module + "\\b", Pattern.DOTALL);
            for (int tries = 0; tries < 100; tries++) {
                Matcher m = own.matcher(pactl("list", "sink-inputs"));
                if (m.find()) {
                    pactl("set-sink-input-volume", m.group(1), volume(ATTENUATION_DB));
                    return room;
                }
                Thread.sleep(50);
            }
            throw new DemoException("the room's loopback (module " + module + ") never got a playback stream");
        } catch (IOException | InterruptedException | DemoException | RuntimeException e) {
            room.close();
            throw e;
        }
    }

    /** Unloads the loopback; a server already gone is no error. */
    @Override
    public void close() {
        try {
            pactl("unload-module", Integer.toString(module));
        } catch (IOException e) {
            System.err.println("demo: could not unload the room (module " + module + "): " + e.getMessage());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static String pactl(String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(List.of("pactl"));
        command.addAll(List.of(args));
        Process p;
        try {
            p = new ProcessBuilder(command).redirectErrorStream(true).start();
        } catch (IOException e) {
            throw new IOException("pactl is not installed (scripts/setup installs it)", e);
        }
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (p.waitFor() != 0) throw new IOException("pactl " + String.join(" ", args) + ": " + out);
        return out;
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
