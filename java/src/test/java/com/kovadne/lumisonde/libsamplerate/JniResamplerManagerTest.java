package com.kovadne.lumisonde.libsamplerate;

import static com.kovadne.lumisonde.libsamplerate.JniResamplerManager.SRC_LINEAR;
import static com.kovadne.lumisonde.libsamplerate.JniResamplerManager.SRC_SINC_BEST_QUALITY;
import static com.kovadne.lumisonde.libsamplerate.JniResamplerManager.SRC_SINC_FASTEST;
import static com.kovadne.lumisonde.libsamplerate.JniResamplerManager.SRC_ZERO_ORDER_HOLD;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

class JniResamplerManagerTest {

    private static JniResamplerManager create(int type, double in, double out, int channels) {
        return JniResamplerManager.create(type, in, out, 16, channels);
    }

    @ParameterizedTest
    @ValueSource(ints = {8, 24, 32, 0, -16})
    void bitsPerSampleOtherThan16AreRefused(int bits) {
        RuntimeException e = assertThrows(RuntimeException.class,
                () -> JniResamplerManager.create(SRC_SINC_BEST_QUALITY, 48000, 16000, bits, 2));
        assertEquals("16-bit supported only", e.getMessage());
    }

    // libsamplerate aborts the whole process on such a count, so it must never reach it.
    @ParameterizedTest
    @ValueSource(ints = {0, -1, Integer.MIN_VALUE})
    void channelsBelowOneAreRefusedAtCreate(int channels) {
        RuntimeException e = assertThrows(RuntimeException.class,
                () -> create(SRC_SINC_BEST_QUALITY, 48000, 16000, channels));
        assertEquals("channels must be at least 1, got " + channels, e.getMessage());
    }

    @Test
    void inputWithoutAWholeFrameGivesEmptyOutput() {
        try (JniResamplerManager r = create(SRC_SINC_BEST_QUALITY, 48000, 16000, 2)) {
            for (int n : new int[] {0, 1, 3}) assertEquals(0, r.process(new byte[n]).length, n + " bytes");
        }
    }

    @Test
    void downsampling48kTo16kStereoChunksOf960BytesGiveAtMost320Bytes() {
        try (JniResamplerManager r = create(SRC_SINC_BEST_QUALITY, 48000, 16000, 2)) {
            int full = 0;
            for (int k = 0; k < 100; k++) {
                byte[] out = r.process(Pcm.bytes(Pcm.tone(1000, 0.5, 48000, 240L * k, 240, 2)));
                assertTrue(out.length <= 320, "chunk " + k + " gave " + out.length + " bytes");
                if (out.length == 320) full++;
            }
            assertTrue(full > 50, "the converter should fill its room once past its delay, full " + full);
        }
    }

    // 48000 / 44100 * 441 is a hair above 480 in 64-bit floating point: the room is 481 frames.
    // The zero-order hold fills all of it in its very first call, which a room of 480 forbids.
    @Test
    void upsampling44k1To48kIn441FrameChunksHasRoomFor481Frames() {
        try (JniResamplerManager r = create(SRC_ZERO_ORDER_HOLD, 44100, 48000, 1)) {
            for (int k = 0; k < 200; k++) {
                int frames = r.process(Pcm.bytes(Pcm.tone(1000, 0.5, 44100, 441L * k, 441, 1))).length / 2;
                if (k == 0) assertEquals(481, frames, "first call");
                else assertTrue(frames == 480 || frames == 481, "chunk " + k + " gave " + frames + " frames");
            }
        }
    }

    @ParameterizedTest(name = "{0} channels, {1} bytes per chunk, type {2}")
    @CsvSource({"1, 481, 0", "2, 963, 1", "3, 1000, 2", "6, 2891, 4", "2, 3, 3"})
    void everyResultIsWholeFramesAndATrailingPartialFrameIsIgnored(int channels, int chunkBytes, int type) {
        int frameBytes = 2 * channels;
        int whole = chunkBytes - chunkBytes % frameBytes;
        try (JniResamplerManager ragged = create(type, 44100, 48000, channels);
                JniResamplerManager exact = create(type, 44100, 48000, channels)) {
            for (int k = 0; k < 50; k++) {
                byte[] chunk = Pcm.bytes(Pcm.tone(440, 0.5, 44100, k * 1000L, (chunkBytes + 1) / 2, 1));
                byte[] a = ragged.process(Arrays.copyOf(chunk, chunkBytes));
                byte[] b = exact.process(Arrays.copyOf(chunk, whole));
                assertEquals(0, a.length % frameBytes, "chunk " + k + " gave " + a.length + " bytes");
                assertArrayEquals(b, a, "chunk " + k);
            }
        }
    }

    // A refused converter (bad type, unsupported channel count: SRC_ERR_BAD_STATE 2) or a ratio
    // outside [1/256, 256] (SRC_ERR_BAD_SRC_RATIO 6) fails every call in the same way.
    @ParameterizedTest(name = "type {0}, {1} -> {2} Hz, {3} channels: error {4}")
    @CsvSource({
        "5, 48000, 16000, 2, 2",
        "-1, 48000, 16000, 2, 2",
        "0, 48000, 16000, 100000, 2",
        "0, 100, 48000, 1, 6",
        "4, 0, 48000, 1, 6",
        "4, -48000, 16000, 1, 6",
        "2, NaN, 16000, 1, 6",
    })
    void converterFailuresRaiseTheLibraryErrorOnEveryProcess(int type, double in, double out, int channels, int error) {
        try (JniResamplerManager r = create(type, in, out, channels)) {
            for (int call = 0; call < 2; call++) {
                RuntimeException e = assertThrows(RuntimeException.class, () -> r.process(new byte[960]));
                assertEquals("src_process failed: " + error, e.getMessage());
            }
        }
    }

    @Test
    void destroyEndsTheStreamOnceAndLaterProcessFailsClearly() {
        JniResamplerManager r = create(SRC_SINC_FASTEST, 48000, 16000, 1);
        r.process(new byte[960]);
        r.destroy();
        r.destroy();
        RuntimeException e = assertThrows(RuntimeException.class, () -> r.process(new byte[960]));
        assertEquals("ResamplerManager: process called after destroy", e.getMessage());
        r.close();
        assertThrows(IllegalStateException.class, () -> r.process(new byte[960]));
        r.close();
    }

    // Regression: closing a proxy left its entry in the bridge's proxy cache, so a new native
    // object allocated at the freed address came back to Java as the old, closed proxy.
    @Test
    void aNewInstanceIsNeverTheClosedProxyOfAnEarlierOne() {
        for (int i = 0; i < 20; i++) {
            try (JniResamplerManager r = create(SRC_LINEAR, 48000, 16000, 1)) {
                assertEquals(320, r.process(new byte[960]).length, "instance " + i);
            }
        }
    }

    // The linear and zero-order-hold converters sometimes fill their room before they have taken
    // every input frame (here the last frame of the first chunk). That frame must lead the next
    // call: with chunks of distinct, counting values, the zero-order hold must reproduce every
    // input value in order, with none skipped.
    @ParameterizedTest
    @ValueSource(ints = {2, 7, 80})
    void inputFramesLeftUnusedAreOfferedOnTheNextCall(int chunkFrames) {
        try (JniResamplerManager r = create(SRC_ZERO_ORDER_HOLD, 8000, 48000, 2)) {
            List<Short> seen = new ArrayList<>();
            int next = 0;
            for (int k = 0; k < 200; k++) {
                int base = next;
                short[] chunk = Pcm.frames(chunkFrames, 2, i -> (short) (base + i + 1));
                next += chunkFrames;
                short[] out = Pcm.samples(r.process(Pcm.bytes(chunk)));
                for (int i = 0; i < out.length; i += 2) {
                    assertEquals(out[i], out[i + 1], "channels must stay together");
                    if (seen.isEmpty() || seen.get(seen.size() - 1) != out[i]) seen.add(out[i]);
                }
            }
            int firstValue = seen.get(0) == 0 ? 1 : 0; // the converter may start with silence
            assertTrue(seen.size() - firstValue > next - 5, "too few values came out: " + seen.size());
            for (int i = firstValue; i < seen.size(); i++)
                assertEquals(i - firstValue + 1, (int) seen.get(i), "input value skipped or reordered at " + i);
        }
    }

    @Test
    void linearConversionLosesNoFrameOverALongStream() {
        // 8000 -> 48000 in 10 ms chunks: exactly 6 output frames per input frame, less a
        // start-up offset of a frame; a dropped input frame would cost 6 output frames.
        try (JniResamplerManager r = create(SRC_LINEAR, 8000, 48000, 1)) {
            long total = 0;
            for (int k = 0; k < 500; k++) total += r.process(new byte[160]).length / 2;
            assertTrue(Math.abs(total - 500 * 480) <= 2, "total " + total);
        }
    }
}
