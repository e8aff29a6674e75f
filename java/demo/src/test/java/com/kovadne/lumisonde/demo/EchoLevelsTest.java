package com.kovadne.lumisonde.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The echo's level in the microphone and in what the processor sent, on synthetic recordings with a known echo. */
class EchoLevelsTest {
    private static final int RATE = Call.RATE;

    /** The far end's voice, 60 ms late and 6 dB down, as the room puts it into the microphone. */
    private static short[] echo(int length) {
        short[] far = Signals.speech(length / (double) RATE, 31);
        short[] echo = new short[length];
        for (int i = 0; i + RATE * 60 / 1000 < length; i++) echo[i + RATE * 60 / 1000] = Pcm.clip(far[i] * 0.5);
        return echo;
    }

    private static double energy(short[] x) {
        double e = 0;
        for (short s : x) e += (double) s * s;
        return e;
    }

    /**
     * The microphone holds the talker's noisy signal (from sample {@code lag}, at {@code gain}; a
     * stream that mixes mono through stereo gives 1.41) and the echo; the talker's stream stalls
     * for {@code gap} samples at 4.1 s (a few, or a whole 10 ms period), so that the rest of it
     * sits later. What is left once the talker is taken out is the echo, to 40 dB.
     */
    @ParameterizedTest(name = "lag {0}, gain {1}, gap {2}")
    @CsvSource({"4800, 1, 0", "4800, 1.41, 0", "17113, 1, 7", "17113, 1.41, 31", "17113, 1, 480"})
    void theTalkerTakenOutOfTheMicrophoneLeavesTheEcho(int lag, double gain, int gap) {
        short[] talker = Speech.withNoise(Signals.speech(8, 32), 5, 33);
        short[] echo = echo(talker.length + lag + RATE);
        short[] mic = echo.clone();
        int gapAt = 4 * RATE + RATE / 10;
        for (int i = 0; i < talker.length; i++) {
            int j = i + lag + (i >= gapAt ? gap : 0);
            mic[j] = Pcm.clip(mic[j] + gain * talker[i]);
        }
        short[] found = EchoLevels.inMicrophone(mic, talker, lag);
        double error = 0;
        for (int i = 0; i < found.length; i++) error += Math.pow(found[i] - echo[i], 2);
        assertTrue(10 * Math.log10(energy(echo) / error) > 40,
                "the echo found is " + 10 * Math.log10(energy(echo) / error) + " dB from the echo");
    }

    /**
     * What the processor sent: the near end 20 dB above the echo's rest, the rest {@code residualDb}
     * below the echo, both {@code offset} samples late. The echo's level in it is the rest's, not
     * the near end's.
     */
    @ParameterizedTest(name = "rest {0} dB, offset {1}")
    @CsvSource({"-30, 1104", "-45, 2064", "-60, -313"})
    void theEchosLevelInWhatWasSentIsItsRestAlone(double residualDb, int offset) {
        int length = 10 * RATE;
        short[] echo = echo(length);
        short[] near = Signals.speech(10, 34);
        double rest = Math.pow(10, residualDb / 20);
        double nearGain = Math.sqrt(energy(echo) / energy(near)) * rest * 10;
        short[] sent = new short[length + 3 * RATE];
        for (int i = 0; i < length; i++) {
            int j = i + offset + RATE;
            sent[j] = Pcm.clip(rest * echo[i] + nearGain * near[i]);
        }
        double without = EchoLevels.powerDbfs(echo, 2 * RATE, length);
        double with = EchoLevels.levelDbfs(echo, sent, offset + RATE, 2 * RATE, length);
        assertEquals(without + residualDb, with, 0.5);
    }
}
