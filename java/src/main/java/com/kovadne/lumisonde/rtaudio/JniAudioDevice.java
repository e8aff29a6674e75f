package com.kovadne.lumisonde.rtaudio;

import java.util.ArrayList;
import java.util.Objects;

/** One host audio device as the manager lists it. */
public final class JniAudioDevice {
    final long id;
    final String name;
    final long outputChannels;
    final long inputChannels;
    final long duplexChannels;
    final boolean isDefaultOutput;
    final boolean isDefaultInput;
    final long currentSampleRate;
    final long preferredSampleRate;
    final ArrayList<Long> sampleRates;

    public JniAudioDevice(long id, String name, long outputChannels, long inputChannels, long duplexChannels,
            boolean isDefaultOutput, boolean isDefaultInput, long currentSampleRate, long preferredSampleRate,
            ArrayList<Long> sampleRates) {
        this.id = id;
        this.name = name;
        this.outputChannels = outputChannels;
        this.inputChannels = inputChannels;
        this.duplexChannels = duplexChannels;
        this.isDefaultOutput = isDefaultOutput;
        this.isDefaultInput = isDefaultInput;
        this.currentSampleRate = currentSampleRate;
        this.preferredSampleRate = preferredSampleRate;
        this.sampleRates = sampleRates;
    }

    /** The id to open a stream on; never 0. */
    public long getId() {
        return id;
    }

    public String getName() {
        return name;
    }

    public long getOutputChannels() {
        return outputChannels;
    }

    public long getInputChannels() {
        return inputChannels;
    }

    public long getDuplexChannels() {
        return duplexChannels;
    }

    public boolean getIsDefaultOutput() {
        return isDefaultOutput;
    }

    public boolean getIsDefaultInput() {
        return isDefaultInput;
    }

    public long getCurrentSampleRate() {
        return currentSampleRate;
    }

    public long getPreferredSampleRate() {
        return preferredSampleRate;
    }

    /** The supported rates in RtAudio's order. */
    public ArrayList<Long> getSampleRates() {
        return sampleRates;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof JniAudioDevice)) return false;
        JniAudioDevice other = (JniAudioDevice) o;
        return id == other.id && Objects.equals(name, other.name) && outputChannels == other.outputChannels
                && inputChannels == other.inputChannels && duplexChannels == other.duplexChannels
                && isDefaultOutput == other.isDefaultOutput && isDefaultInput == other.isDefaultInput
                && currentSampleRate == other.currentSampleRate && preferredSampleRate == other.preferredSampleRate
                && Objects.equals(sampleRates, other.sampleRates);
    }

    @Override
    public int hashCode() {
        return Objects.hash(id, name, outputChannels, inputChannels, duplexChannels, isDefaultOutput, isDefaultInput,
                currentSampleRate, preferredSampleRate, sampleRates);
    }

    @Override
    public String toString() {
        return "JniAudioDevice{id=" + id + ", name=" + name + ", out=" + outputChannels + ", in=" + inputChannels
                + ", duplex=" + duplexChannels + ", defaultOut=" + isDefaultOutput + ", defaultIn=" + isDefaultInput
                + ", currentRate=" + currentSampleRate + ", preferredRate=" + preferredSampleRate + ", rates="
                + sampleRates + "}";
    }
}
