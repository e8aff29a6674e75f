package com.kovadne.lumisonde.demo;

import com.kovadne.lumisonde.demo.LiveCallDemo.DemoException;
import com.kovadne.lumisonde.libsamplerate.JniResamplerManager;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import javax.sound.sampled.AudioFormat;
import javax.sound.sampled.AudioInputStream;
import javax.sound.sampled.AudioSystem;
import javax.sound.sampled.UnsupportedAudioFileException;

/** The talker's speech: 48 kHz mono 16-bit, from espeak-ng or a WAV file, resampled by the library. */
final class Speech {
    static final int RATE = 48_000;

    private Speech() {}

    /** Exactly {@code seconds} of speech: repeated with a short pause if it is shorter. */
    static short[] load(Path input, String text, double seconds) throws IOException, DemoException, InterruptedException {
        byte[] wav = input != null ? readFile(input) : speak(text);
        short[] speech;
        try (AudioInputStream in = AudioSystem.getAudioInputStream(new ByteArrayInputStream(wav))) {
            speech = toMono48k(in);
        } catch (UnsupportedAudioFileException e) {
            throw new DemoException((input != null ? input.toString() : "espeak-ng's output") + " is not a WAV file we can read");
        }
        if (speech.length == 0) throw new DemoException("the speech is empty");
        short[] out = new short[(int) Math.round(seconds * RATE)];
        int pause = RATE / 2;
        for (int at = 0; at < out.length; at += speech.length + pause) {
            System.arraycopy(speech, 0, out, at, Math.min(speech.length, out.length - at));
        }
        return out;
    }

    private static byte[] readFile(Path input) throws DemoException {
        try {
            return Files.readAllBytes(input);
        } catch (IOException e) {
            throw new DemoException("cannot read " + input + " (" + e.getClass().getSimpleName() + ")");
        }
    }

    private static byte[] speak(String text) throws IOException, DemoException, InterruptedException {
        Process p;
        try {
            p = new ProcessBuilder("espeak-ng", "--stdout", "-s", "150", text).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        } catch (IOException e) {
            throw new DemoException("espeak-ng is not installed (scripts/setup installs it)");
        }
        ByteArrayOutputStream wav = new ByteArrayOutputStream();
        try (InputStream in = p.getInputStream()) {
            in.transferTo(wav);
        }
        if (!p.waitFor(60, TimeUnit.SECONDS) || p.exitValue() != 0) throw new DemoException("espeak-ng failed");
        return wav.toByteArray();
    }

    static final String FAR_TEXT = "Hello from the far end. Can you hear me well? I hear you clearly, and I do not"
            + " hear myself.";

    /** The far-end talker of {@code --echo}: another espeak-ng voice, its text repeated after a second's pause. */
    static short[] farVoice() throws IOException, DemoException, InterruptedException {
        Process p = new ProcessBuilder("bash", "-o", "pipefail", "-c", "espeak-ng -v en+f3 -s 150 --stdout \"$0\" | "
                + "sox -t wav - -t raw -r 48000 -c 1 -b 16 -e signed-integer -L -", FAR_TEXT)
                .redirectError(ProcessBuilder.Redirect.DISCARD).start();
        byte[] pcm;
        try (InputStream in = p.getInputStream()) {
            pcm = in.readAllBytes();
        }
        if (p.waitFor() != 0 || pcm.length == 0) {
            throw new DemoException("espeak-ng | sox failed for the far-end talker (scripts/setup installs both)");
        }
        short[] voice = Pcm.toShorts(pcm);
        return java.util.Arrays.copyOf(voice, voice.length + RATE);
    }

    /** Decodes to 16-bit, mixes the channels down and converts the rate with the library's resampler. */
    private static short[] toMono48k(AudioInputStream in) throws IOException {
        AudioFormat f = in.getFormat();
        AudioFormat pcm = new AudioFormat(AudioFormat.Encoding.PCM_SIGNED, f.getSampleRate(), 16, f.getChannels(),
                2 * f.getChannels(), f.getSampleRate(), false);
        byte[] bytes = AudioSystem.getAudioInputStream(pcm, in).readAllBytes();
        int channels = f.getChannels();
        ByteBuffer b = ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN);
        byte[] mono = new byte[bytes.length / channels];
        ByteBuffer m = ByteBuffer.wrap(mono).order(ByteOrder.LITTLE_ENDIAN);
        for (int i = 0; i < mono.length / 2; i++) {
            int sum = 0;
            for (int c = 0; c < channels; c++) sum += b.getShort((i * channels + c) * 2);
            m.putShort(i * 2, (short) (sum / channels));
        }
        int rate = Math.round(f.getSampleRate());
        if (rate != RATE) {
            try (JniResamplerManager r = JniResamplerManager.create(JniResamplerManager.SRC_SINC_MEDIUM_QUALITY, rate, RATE, 16, 1)) {
                ByteArrayOutputStream converted = new ByteArrayOutputStream();
                int chunk = rate / 100 * 2;
                for (int at = 0; at < mono.length; at += chunk) {
                    byte[] part = java.util.Arrays.copyOfRange(mono, at, Math.min(mono.length, at + chunk));
                    converted.writeBytes(r.process(part));
                }
                converted.writeBytes(r.process(new byte[RATE / 10 * 2]));  // flush the filter's delay with silence
                r.destroy();
                mono = converted.toByteArray();
            }
        }
        return Pcm.toShorts(mono);
    }

    /** The speech with white noise at {@code snrDb}, as a noisy room gives it to the microphone. */
    static short[] withNoise(short[] clean, double snrDb, long seed) {
        double power = 0;
        int voiced = 0;
        for (short s : clean) {
            if (s != 0) {
                power += (double) s * s;
                voiced++;
            }
        }
        double sigma = Math.sqrt(power / Math.max(1, voiced) / Math.pow(10, snrDb / 10));
        Random rng = new Random(seed);
        short[] noisy = new short[clean.length];
        for (int i = 0; i < clean.length; i++) {
            noisy[i] = Pcm.clip(clean[i] + rng.nextGaussian() * sigma);
        }
        return noisy;
    }
}
