package com.kovadne.lumisonde.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The active speech level: a talker's level whatever the share of pauses, and not the noise in them. */
class SpeechLevelTest {
    private static final int RATE = Call.RATE;

    /** A continuous tone has no pauses: its active level is its power, 10 log(A^2 / 2) against full scale. */
    @ParameterizedTest(name = "amplitude {0}")
    @CsvSource({"3276.8", "32.768"})
    void aToneIsActiveThroughout(double amplitude) {
        short[] tone = new short[4 * RATE];
        for (int i = 0; i < tone.length; i++) tone[i] = Pcm.clip(amplitude * Math.sin(2 * Math.PI * 440 * i / RATE));
        double expected = 10 * Math.log10(amplitude * amplitude / 2 / (32768.0 * 32768.0));
        assertEquals(expected, SpeechLevel.activeDbfs(tone, 0, tone.length), 0.05);
    }

    /**
     * The same speech with pauses of {@code pauseS} after every 2 s, holding noise 50 dB below it:
     * the plain level falls with the pauses' share, the active level stays within a few tenths of
     * a dB (the 200 ms hangover after each stretch counts as active).
     */
    @ParameterizedTest(name = "{0} s pauses")
    @CsvSource({"0.5", "2", "6"})
    void pausesAndTheirNoiseDoNotLowerTheLevel(double pauseS) {
        short[] speech = Signals.speech(12, 21);
        double alone = SpeechLevel.activeDbfs(speech, 0, speech.length);
        int chunk = 2 * RATE, pause = (int) (pauseS * RATE);
        short[] noise = Signals.noise(speech.length / chunk * pause, Math.pow(10, (alone - 50) / 20) * 32768, 22);
        short[] paused = new short[speech.length + noise.length];
        for (int c = 0, at = 0; c * chunk < speech.length; c++) {
            System.arraycopy(speech, c * chunk, paused, at, chunk);
            at += chunk;
            if (at < paused.length) System.arraycopy(noise, c * pause, paused, at, pause);
            at += pause;
        }
        assertEquals(alone, SpeechLevel.activeDbfs(paused, 0, paused.length), 0.6);
        double plainDrop = EchoLevels.powerDbfs(speech, 0, speech.length) - EchoLevels.powerDbfs(paused, 0, paused.length);
        assertTrue(plainDrop > 10 * Math.log10(1 + pauseS / 2) - 0.2, "plain level fell by " + plainDrop + " dB");
    }
}
