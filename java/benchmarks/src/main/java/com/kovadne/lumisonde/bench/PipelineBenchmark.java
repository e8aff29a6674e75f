package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.libsamplerate.JniResamplerManager;
import com.kovadne.lumisonde.noise.JniNoiseManager;
import com.kovadne.lumisonde.opus.JniOpusApplication;
import com.kovadne.lumisonde.opus.JniOpusDecoderManager;
import com.kovadne.lumisonde.opus.JniOpusEncoderManager;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.util.concurrent.TimeUnit;
import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Level;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;
import org.openjdk.jmh.annotations.TearDown;

/**
 * The voice pipeline of one 10 ms block through JNI: denoise (48 kHz mono), resample to 16 kHz,
 * Opus encode and decode (10 ms packets, 24 kbit/s, VOIP), resample back to 48 kHz, with the
 * copies out of the direct buffers that an application makes. native/bench/pipeline.cpp does the
 * same with the libraries called directly.
 */
@State(Scope.Thread)
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.MICROSECONDS)
public class PipelineBenchmark {
    static final int RATE = 48000, WIRE_RATE = 16000, BITRATE = 24000, MAX_PACKET = 1500;
    static final int BLOCK_BYTES = RATE / 100 * 2, PACKET_BYTES = WIRE_RATE / 100 * 2;

    private byte[][] blocks;
    private int next;
    private JniNoiseManager noise;
    private JniResamplerManager down, up;
    private JniOpusEncoderManager encoder;
    private JniOpusDecoderManager decoder;
    private final ByteBuffer packetOut = ByteBuffer.allocateDirect(MAX_PACKET);
    private final ByteBuffer pcmOut = ByteBuffer.allocateDirect(PACKET_BYTES);
    private final byte[] wire = new byte[4 * PACKET_BYTES];
    private final byte[] decoded = new byte[PACKET_BYTES];
    private int have;

    @Setup(Level.Trial)
    public void setUp() throws Exception {
        byte[] pcm = speech();
        blocks = new byte[pcm.length / BLOCK_BYTES][];
        for (int b = 0; b < blocks.length; b++) {
            blocks[b] = new byte[BLOCK_BYTES];
            System.arraycopy(pcm, b * BLOCK_BYTES, blocks[b], 0, BLOCK_BYTES);
        }
        noise = JniNoiseManager.create();
        down = JniResamplerManager.create(JniResamplerManager.SRC_SINC_MEDIUM_QUALITY, RATE, WIRE_RATE, 16, 1);
        up = JniResamplerManager.create(JniResamplerManager.SRC_SINC_MEDIUM_QUALITY, WIRE_RATE, RATE, 16, 1);
        encoder = JniOpusEncoderManager.create(packetOut);
        decoder = JniOpusDecoderManager.create(pcmOut);
        check(encoder.start(WIRE_RATE, 1, JniOpusApplication.VOIP));
        check(encoder.setEncoderBitrate(BITRATE));
        check(decoder.start(WIRE_RATE, 1));
    }

    @TearDown(Level.Trial)
    public void tearDown() {
        down.destroy();
        up.destroy();
        encoder.destroy();
        decoder.destroy();
        for (AutoCloseable c : new AutoCloseable[] {noise, down, up, encoder, decoder}) {
            try {
                c.close();
            } catch (Exception e) {
                throw new IllegalStateException(e);
            }
        }
    }

    @Benchmark
    public int block() {
        byte[] block = blocks[next];
        next = next + 1 == blocks.length ? 0 : next + 1;
        byte[] denoised = noise.processFrame(block, 0, BLOCK_BYTES).result();
        byte[] narrow = down.process(denoised);
        System.arraycopy(narrow, 0, wire, have, narrow.length);
        have += narrow.length;
        int produced = 0;
        while (have >= PACKET_BYTES) {
            int n = encoder.encode(wire, 0, MAX_PACKET, PACKET_BYTES / 2);
            byte[] packet = new byte[n];
            packetOut.get(0, packet);
            int got = decoder.decode(packet, PACKET_BYTES / 2);
            pcmOut.get(0, decoded, 0, got);
            produced += up.process(got == decoded.length ? decoded : java.util.Arrays.copyOf(decoded, got)).length;
            System.arraycopy(wire, PACKET_BYTES, wire, 0, have - PACKET_BYTES);
            have -= PACKET_BYTES;
        }
        return produced;
    }

    private static void check(String status) {
        if (!status.isEmpty()) throw new IllegalStateException("libopus error " + status);
    }

    /** The speech of native/bench/pipeline.cpp: espeak-ng's voice as 48 kHz mono. */
    static byte[] speech() throws IOException, InterruptedException {
        Process p = new ProcessBuilder("bash", "-o", "pipefail", "-c",
                "espeak-ng --stdout 'The quick brown fox jumps over the lazy dog.' | "
                        + "sox -t wav - -t raw -r 48000 -c 1 -b 16 -e signed-integer -L -")
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        byte[] pcm;
        try (InputStream in = p.getInputStream()) {
            pcm = in.readAllBytes();
        }
        if (p.waitFor() != 0 || pcm.length < 50 * BLOCK_BYTES) throw new IOException("espeak-ng | sox failed");
        return pcm;
    }
}
