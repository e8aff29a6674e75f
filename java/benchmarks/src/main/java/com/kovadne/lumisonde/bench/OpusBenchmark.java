package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.opus.JniOpusApplication;
import com.kovadne.lumisonde.opus.JniOpusDecoderManager;
import com.kovadne.lumisonde.opus.JniOpusEncoderManager;
import io.github.jaredmdobson.concentus.OpusApplication;
import io.github.jaredmdobson.concentus.OpusDecoder;
import io.github.jaredmdobson.concentus.OpusEncoder;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.util.Arrays;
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
 * Encode and decode cost per 20 ms frame of speech, 48 kHz stereo, 64 kbit/s, VOIP: the library
 * through JNI against Concentus (pure Java). native/bench/opus.cpp times libopus directly on the
 * same frames. Both encoders run at libopus's default complexity (9); both decoders decode
 * libopus's packets.
 */
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.MICROSECONDS)
@State(Scope.Thread)
public class OpusBenchmark {
    static final int RATE = 48000, CHANNELS = 2, FRAME = 960, BITRATE = 64000, MAX_PACKET = 1500;
    static final int FRAME_BYTES = FRAME * CHANNELS * 2;
    static final int COMPLEXITY = 9;

    byte[] speech;
    byte[][] pcmFrames; // one array per frame, as an application usually passes them
    int frames;
    byte[][] packets;
    int next;

    JniOpusEncoderManager jniEncoder;
    JniOpusDecoderManager jniDecoder;
    OpusEncoder concentusEncoder;
    OpusDecoder concentusDecoder;
    final byte[] packetOut = new byte[MAX_PACKET];
    final byte[] pcmOut = new byte[FRAME_BYTES];

    @Setup(Level.Trial)
    public void setUp() throws Exception {
        speech = speech();
        frames = speech.length / FRAME_BYTES;
        pcmFrames = new byte[frames][];
        for (int f = 0; f < frames; f++) {
            pcmFrames[f] = Arrays.copyOfRange(speech, f * FRAME_BYTES, (f + 1) * FRAME_BYTES);
        }

        ByteBuffer packetBuffer = ByteBuffer.allocateDirect(MAX_PACKET);
        jniEncoder = JniOpusEncoderManager.create(packetBuffer);
        check(jniEncoder.start(RATE, CHANNELS, JniOpusApplication.VOIP));
        check(jniEncoder.setEncoderBitrate(BITRATE));
        packets = new byte[frames][];
        for (int f = 0; f < frames; f++) {
            int n = jniEncoder.encode(speech, f * FRAME_BYTES, MAX_PACKET, FRAME);
            if (n <= 0) throw new IllegalStateException("encode: " + n);
            packets[f] = new byte[n];
            packetBuffer.get(0, packets[f]);
        }
        jniEncoder.destroy();
        check(jniEncoder.start(RATE, CHANNELS, JniOpusApplication.VOIP));  // a fresh stream to time
        check(jniEncoder.setEncoderBitrate(BITRATE));

        jniDecoder = JniOpusDecoderManager.create(ByteBuffer.allocateDirect(FRAME_BYTES));
        check(jniDecoder.start(RATE, CHANNELS));

        concentusEncoder = new OpusEncoder(RATE, CHANNELS, OpusApplication.OPUS_APPLICATION_VOIP);
        concentusEncoder.setBitrate(BITRATE);
        concentusEncoder.setComplexity(COMPLEXITY);
        concentusDecoder = new OpusDecoder(RATE, CHANNELS);
        next = 0;
    }

    @TearDown(Level.Trial)
    public void tearDown() {
        jniEncoder.destroy();
        jniEncoder.close();
        jniDecoder.destroy();
        jniDecoder.close();
    }

    private int nextFrame() {
        int f = next;
        next = f + 1 == frames ? 0 : f + 1;
        return f;
    }

    @Benchmark
    public int jniEncode() {
        return jniEncoder.encode(pcmFrames[nextFrame()], 0, MAX_PACKET, FRAME);
    }

    /** Frames taken by offset from the whole recording: the bridge copies the whole array in. */
    @Benchmark
    public int jniEncodeByOffsetIntoWholeRecording() {
        return jniEncoder.encode(speech, nextFrame() * FRAME_BYTES, MAX_PACKET, FRAME);
    }

    @Benchmark
    public int jniDecode() {
        return jniDecoder.decode(packets[nextFrame()], FRAME);
    }

    @Benchmark
    public int concentusEncode() throws Exception {
        return concentusEncoder.encode(pcmFrames[nextFrame()], 0, FRAME, packetOut, 0, MAX_PACKET);
    }

    @Benchmark
    public int concentusDecode() throws Exception {
        byte[] p = packets[nextFrame()];
        return concentusDecoder.decode(p, 0, p.length, pcmOut, 0, FRAME, false);
    }

    private static void check(String status) {
        if (!status.isEmpty()) throw new IllegalStateException("libopus error " + status);
    }

    /** The speech of native/bench/opus.cpp: espeak-ng's voice resampled by sox. */
    static byte[] speech() throws IOException, InterruptedException {
        Process p = new ProcessBuilder("bash", "-o", "pipefail", "-c",
                "espeak-ng --stdout 'The quick brown fox jumps over the lazy dog.' | "
                        + "sox -t wav - -t raw -r 48000 -c 2 -b 16 -e signed-integer -L -")
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        byte[] pcm;
        try (InputStream in = p.getInputStream()) {
            pcm = in.readAllBytes();
        }
        if (p.waitFor() != 0 || pcm.length < 50 * FRAME_BYTES) throw new IOException("espeak-ng | sox failed");
        return pcm;
    }
}
