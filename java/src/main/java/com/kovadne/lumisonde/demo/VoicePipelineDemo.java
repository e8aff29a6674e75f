package com.kovadne.lumisonde.demo;

import com.kovadne.lumisonde.libsamplerate.JniResamplerManager;
import com.kovadne.lumisonde.macos.JniMacosThreadUtils;
import com.kovadne.lumisonde.macos.JniQosClass;
import com.kovadne.lumisonde.noise.JniNoiseManager;
import com.kovadne.lumisonde.opus.JniOpusApplication;
import com.kovadne.lumisonde.opus.JniOpusDecoderManager;
import com.kovadne.lumisonde.opus.JniOpusEncoderManager;
import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioDevice;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.snapchat.djinni.Outcome;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Random;

/**
 * The voice pipeline on a recording: speech with noise added is denoised (with the voice cutoff),
 * resampled 48 kHz to 16 kHz, Opus-encoded in 20 ms packets, decoded and resampled back to
 * 48 kHz, as a call would send it. Writes noisy.raw, denoised.raw and decoded.raw (s16le, 48 kHz,
 * mono) and prints what each stage did. First lists the PulseAudio devices it can reach.
 *
 * <p>Usage: VoicePipelineDemo CLEAN_S16LE_48K_MONO.raw OUTPUT_DIR
 */
public final class VoicePipelineDemo {
    private static final int RATE = 48_000;
    private static final int WIRE_RATE = 16_000;
    private static final int PACKET_SAMPLES = WIRE_RATE / 50; // 20 ms
    private static final int BITRATE = 24_000;

    private VoicePipelineDemo() {}

    /**
     * Runs the pipeline on a recording and writes what each stage made.
     *
     * @param args the clean recording (raw signed 16-bit little-endian, 48 kHz, mono) and the
     *     folder for the WAV files
     * @throws IOException if a file cannot be read or written
     */
    public static void main(String[] args) throws IOException {
        if (args.length != 2) {
            System.err.println("usage: VoicePipelineDemo CLEAN_S16LE_48K_MONO.raw OUTPUT_DIR");
            System.exit(2);
        }
        short[] clean = toShorts(Files.readAllBytes(Path.of(args[0])));
        Path out = Files.createDirectories(Path.of(args[1]));

        try (JniAudioManager audio = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            var devices = audio.getDevices();
            System.out.println("audio devices: " + (devices.isEmpty() ? "none reachable" : devices.size()));
            for (JniAudioDevice d : devices) {
                System.out.printf("  %d %s (in %d, out %d, %d Hz)%s%s%n", d.getId(), d.getName(), d.getInputChannels(),
                        d.getOutputChannels(), d.getPreferredSampleRate(), d.getIsDefaultInput() ? " default input" : "",
                        d.getIsDefaultOutput() ? " default output" : "");
            }
        }

        Outcome<Byte, Integer> qos = JniMacosThreadUtils.setQos(JniQosClass.USER_INITIATED);
        System.out.println("thread class USER_INITIATED: "
                + (qos.isSuccess() ? "set" : "refused by the system (errno " + qos.errorOrNull() + ")"));

        short[] noisy = addWhiteNoise(clean, 0.0, 7);
        Files.write(out.resolve("noisy.raw"), toBytes(noisy));
        System.out.printf("input: %.2f s of speech, white noise at 0 dB SNR (%.1f dB against the clean speech)%n",
                clean.length / (double) RATE, snrDb(clean, noisy, 0));

        // Denoise in 10 ms frames, with the cutoff silencing stretches without voice.
        long t0 = System.nanoTime();
        ByteArrayOutputStream denoised = new ByteArrayOutputStream();
        int frameSamples;
        try (JniNoiseManager noise = JniNoiseManager.create()) {
            frameSamples = noise.getRequiredSamplesCount();
            noise.enableVoiceDetectionCutoff(400, 0.6f, 0.0f);
            byte[] noisyBytes = toBytes(noisy);
            int frameBytes = 2 * frameSamples;
            for (int off = 0; off + frameBytes <= noisyBytes.length; off += frameBytes) {
                denoised.writeBytes(noise.processFrame(noisyBytes, off, frameBytes).result());
            }
        }
        long tNoise = System.nanoTime() - t0;
        short[] denoisedSamples = toShorts(denoised.toByteArray());
        Files.write(out.resolve("denoised.raw"), denoised.toByteArray());
        System.out.printf("denoised: %.1f dB against the clean speech (the suppressor delays by one frame), %.1f µs per frame%n",
                snrDb(clean, denoisedSamples, frameSamples), tNoise / 1e3 / (denoisedSamples.length / frameSamples));

        // 48 kHz -> 16 kHz -> Opus -> 16 kHz -> 48 kHz, 10 ms chunks into the resamplers.
        t0 = System.nanoTime();
        ByteArrayOutputStream decoded = new ByteArrayOutputStream();
        long packetBytes = 0;
        int packets = 0;
        ByteBuffer packetOut = ByteBuffer.allocateDirect(1500);
        ByteBuffer pcmOut = ByteBuffer.allocateDirect(PACKET_SAMPLES * 2);
        try (JniResamplerManager down = JniResamplerManager.create(
                        JniResamplerManager.SRC_SINC_MEDIUM_QUALITY, RATE, WIRE_RATE, 16, 1);
                JniResamplerManager up = JniResamplerManager.create(
                        JniResamplerManager.SRC_SINC_MEDIUM_QUALITY, WIRE_RATE, RATE, 16, 1);
                JniOpusEncoderManager encoder = JniOpusEncoderManager.create(packetOut);
                JniOpusDecoderManager decoder = JniOpusDecoderManager.create(pcmOut)) {
            check(encoder.start(WIRE_RATE, 1, JniOpusApplication.VOIP), "encoder start");
            check(encoder.setEncoderBitrate(BITRATE), "bitrate");
            check(decoder.start(WIRE_RATE, 1), "decoder start");

            byte[] all = denoised.toByteArray();
            int chunk = RATE / 100 * 2;
            ByteArrayOutputStream wire = new ByteArrayOutputStream();
            for (int off = 0; off + chunk <= all.length; off += chunk) {
                byte[] piece = new byte[chunk];
                System.arraycopy(all, off, piece, 0, chunk);
                wire.writeBytes(down.process(piece));
                byte[] pending = wire.toByteArray();
                int used = 0;
                while (pending.length - used >= PACKET_SAMPLES * 2) {
                    int length = encoder.encode(pending, used, 1500, PACKET_SAMPLES);
                    if (length < 0) throw new IllegalStateException("encode failed: " + length);
                    used += PACKET_SAMPLES * 2;
                    packetBytes += length;
                    packets++;
                    byte[] packet = new byte[length];
                    packetOut.get(0, packet);
                    int got = decoder.decode(packet, PACKET_SAMPLES);
                    if (got < 0) throw new IllegalStateException("decode failed: " + got);
                    byte[] pcm = new byte[got];
                    pcmOut.get(0, pcm);
                    decoded.writeBytes(up.process(pcm));
                }
                wire.reset();
                wire.write(pending, used, pending.length - used);
            }
            down.destroy();
            up.destroy();
            encoder.destroy();
            decoder.destroy();
        }
        long tCodec = System.nanoTime() - t0;
        Files.write(out.resolve("decoded.raw"), decoded.toByteArray());
        double seconds = packets * 0.02;
        System.out.printf("sent: %d Opus packets of 20 ms at 16 kHz, %.1f kbit/s on the wire (target %d)%n",
                packets, packetBytes * 8 / seconds / 1000, BITRATE / 1000);
        System.out.printf("received: %.2f s back at 48 kHz; resample + encode + decode + resample took %.1f %% of real time%n",
                decoded.size() / 2.0 / RATE, 100.0 * tCodec / 1e9 / seconds);
        System.out.println("wrote noisy.raw, denoised.raw, decoded.raw to " + out);
    }

    private static void check(String status, String what) {
        if (!status.isEmpty()) throw new IllegalStateException(what + " failed: " + status);
    }

    private static short[] addWhiteNoise(short[] clean, double snrDb, long seed) {
        double power = 0;
        for (short s : clean) power += (double) s * s;
        power /= Math.max(1, clean.length);
        double sigma = Math.sqrt(power / Math.pow(10, snrDb / 10));
        Random random = new Random(seed);
        short[] out = new short[clean.length];
        for (int i = 0; i < clean.length; i++) {
            double v = clean[i] + sigma * random.nextGaussian();
            out[i] = (short) Math.max(Short.MIN_VALUE, Math.min(Short.MAX_VALUE, Math.round(v)));
        }
        return out;
    }

    /** SNR of {@code test} (delayed by {@code delay} samples) against {@code reference}, in dB. */
    private static double snrDb(short[] reference, short[] test, int delay) {
        double signal = 0, error = 0;
        for (int i = 0; i + delay < test.length && i < reference.length; i++) {
            double r = reference[i];
            double d = test[i + delay] - r;
            signal += r * r;
            error += d * d;
        }
        return 10 * Math.log10(signal / Math.max(error, 1e-9));
    }

    private static short[] toShorts(byte[] bytes) {
        short[] s = new short[bytes.length / 2];
        ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(s);
        return s;
    }

    private static byte[] toBytes(short[] samples) {
        ByteBuffer b = ByteBuffer.allocate(samples.length * 2).order(ByteOrder.LITTLE_ENDIAN);
        b.asShortBuffer().put(samples);
        return b.array();
    }
}
