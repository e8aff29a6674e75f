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

    /**
     * @param id the id to open a stream on
     * @param name the host's name of the device
     * @param outputChannels playback channels
     * @param inputChannels capture channels
     * @param duplexChannels channels for capture and playback at once
     * @param isDefaultOutput whether the host plays here by default
     * @param isDefaultInput whether the host captures here by default
     * @param currentSampleRate the rate the device runs at, in hertz
     * @param preferredSampleRate the rate the host prefers for it, in hertz
     * @param sampleRates the supported rates
     */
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

    /** {@return the id to open a stream on; never 0} */
    public long getId() {
        return id;
    }

    /** {@return the host's name of the device} */
    public String getName() {
        return name;
    }

    /** {@return the number of playback channels} */
    public long getOutputChannels() {
        return outputChannels;
    }

    /** {@return the number of capture channels} */
    public long getInputChannels() {
        return inputChannels;
    }

    /** {@return the number of channels for capture and playback at once} */
    public long getDuplexChannels() {
        return duplexChannels;
    }

    /** {@return whether the host plays here by default} */
    public boolean getIsDefaultOutput() {
        return isDefaultOutput;
    }

    /** {@return whether the host captures here by default} */
    public boolean getIsDefaultInput() {
        return isDefaultInput;
    }

    /** {@return the rate the device runs at, in hertz} */
    public long getCurrentSampleRate() {
        return currentSampleRate;
    }

    /** {@return the rate the host prefers for the device, in hertz} */
    public long getPreferredSampleRate() {
        return preferredSampleRate;
    }

    /** {@return the supported rates in RtAudio's order} */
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
