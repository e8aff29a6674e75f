package com.kovadne.lumisonde.opus;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;

/** Real speech for codec tests: espeak-ng's voice, resampled by sox to 16-bit little-endian PCM. */
public final class Speech {
    private Speech() {}

    /** About a second of spoken text at {@code rate} Hz, the same voice on every channel. */
    public static byte[] say(String text, int rate, int channels) throws IOException, InterruptedException {
        String pipeline = "espeak-ng --stdout \"$0\" | sox -t wav - -t raw -r " + rate + " -c " + channels
                + " -b 16 -e signed-integer -L -";
        Process p = new ProcessBuilder("bash", "-o", "pipefail", "-c", pipeline, text).start();
        byte[] pcm;
        try (InputStream out = p.getInputStream()) {
            pcm = out.readAllBytes();
        }
        String err = new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        if (p.waitFor() != 0 || pcm.length == 0) {
            throw new IOException("espeak-ng | sox failed (scripts/setup installs both): " + err);
        }
        return pcm;
    }

    public static short[] samples(byte[] pcm) {
        short[] s = new short[pcm.length / 2];
        for (int i = 0; i < s.length; i++) s[i] = (short) ((pcm[2 * i] & 0xff) | (pcm[2 * i + 1] << 8));
        return s;
    }
}
