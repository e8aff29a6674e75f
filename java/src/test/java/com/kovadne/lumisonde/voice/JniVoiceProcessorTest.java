package com.kovadne.lumisonde.voice;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.snapchat.djinni.NativeObjectManager;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The processor's own surface: what it refuses, what it reports before any stream, its release. */
class JniVoiceProcessorTest {
    @ParameterizedTest
    @CsvSource({"44100, 1", "8000, 1", "0, 1", "-16000, 1", "48000, 0", "16000, 3", "48000, -1"})
    void formatsItCannotTakeAreRefused(int rate, int channels) {
        RuntimeException e = assertThrows(RuntimeException.class, () -> JniVoiceProcessor.create(rate, channels));
        assertTrue(e.getMessage().startsWith("voice processor: "), e.getMessage());
    }

    @Test
    void gainTargetsOutsideTheirRangeAreRefusedAndChangeNothing() {
        try (JniVoiceProcessor p = JniVoiceProcessor.create(48000, 1)) {
            for (int target : new int[] {-36, -9, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
                RuntimeException e = assertThrows(RuntimeException.class, () -> p.setGainControl(true, target));
                assertTrue(e.getMessage().contains(Integer.toString(target)), e.getMessage());
            }
            p.setGainControl(true, -35);
            p.setGainControl(false, -10);
            JniVoiceStats s = p.getStats();
            assertEquals(0, s.getCaptureBlocks());
            assertEquals(0, s.getRenderBlocks());
            assertEquals(0.0, s.getGainDb());
        }
    }

    /** A processor the library did not make, or one closed, is refused by the manager. */
    @Test
    void aManagerTakesOnlyALiveProcessorOfTheLibrarys() {
        JniVoiceProcessor imitation = new JniVoiceProcessor() {
            @Override
            public void setEchoCancellation(boolean enabled) {}

            @Override
            public void setNoiseSuppression(boolean enabled) {}

            @Override
            public void setGainControl(boolean enabled, int targetLevelDbfs) {}

            @Override
            public JniVoiceStats getStats() {
                return null;
            }

            @Override
            public void close() {}
        };
        try (JniAudioManager m = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            assertThrows(IllegalArgumentException.class, () -> m.setVoiceProcessor(imitation));
            JniVoiceProcessor closed = JniVoiceProcessor.create(16000, 2);
            closed.close();
            IllegalStateException e = assertThrows(IllegalStateException.class, () -> m.setVoiceProcessor(closed));
            assertTrue(e.getMessage().endsWith(" has been closed"), e.getMessage());
            m.setVoiceProcessor(null);
        }
    }

    @Test
    void closeReleasesAndTheCleanerReleasesDroppedOnes() throws Exception {
        JniVoiceProcessor closed = JniVoiceProcessor.create(16000, 1);
        closed.close();
        closed.close();
        assertThrows(IllegalStateException.class, closed::getStats);
        assertThrows(IllegalStateException.class, () -> closed.setNoiseSuppression(true));

        Class<?> proxy = Class.forName("com.kovadne.lumisonde.voice.JniVoiceProcessor$CppProxy");
        long before = NativeObjectManager.releasedCount(proxy);
        List<WeakReference<JniVoiceProcessor>> dropped = new ArrayList<>();
        for (int i = 0; i < 50; i++) dropped.add(new WeakReference<>(JniVoiceProcessor.create(16000, 1)));
        for (int i = 0; i < 1000 && NativeObjectManager.releasedCount(proxy) - before < 50; i++) {
            System.gc();
            Thread.sleep(10);
        }
        for (WeakReference<JniVoiceProcessor> w : dropped) assertNull(w.get(), "a dropped processor was not collected");
        assertTrue(NativeObjectManager.releasedCount(proxy) - before >= 50);
    }
}
