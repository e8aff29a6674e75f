package com.kovadne.lumisonde.voice;

/** What the voice processor measures now. */
public final class JniVoiceStats {
    final double echoReturnLossEnhancementDb;
    final int echoDelayMs;
    final int streamDelayMs;
    final double gainDb;
    final long captureBlocks;
    final long renderBlocks;
    final long renderBlocksDropped;

    /**
     * @param echoReturnLossEnhancementDb the echo's reduction, in dB
     * @param echoDelayMs the echo's delay after its block was played, as the canceller finds it
     * @param streamDelayMs the streams' playback latency plus capture latency, in milliseconds
     * @param gainDb the gain applied now, in dB
     * @param captureBlocks 10 ms blocks processed so far
     * @param renderBlocks 10 ms playback blocks taken in as the echo's reference so far
     * @param renderBlocksDropped playback blocks lost because the capture side had fallen behind
     */
    public JniVoiceStats(double echoReturnLossEnhancementDb, int echoDelayMs, int streamDelayMs, double gainDb,
            long captureBlocks, long renderBlocks, long renderBlocksDropped) {
        this.echoReturnLossEnhancementDb = echoReturnLossEnhancementDb;
        this.echoDelayMs = echoDelayMs;
        this.streamDelayMs = streamDelayMs;
        this.gainDb = gainDb;
        this.captureBlocks = captureBlocks;
        this.renderBlocks = renderBlocks;
        this.renderBlocksDropped = renderBlocksDropped;
    }

    /** {@return how far the echo is lowered, in dB: the microphone's power against the canceller's output over the last second of far end alone (0 before one)} */
    public double getEchoReturnLossEnhancementDb() {
        return echoReturnLossEnhancementDb;
    }

    /** {@return the echo's delay after its block was played, in milliseconds, as the canceller estimates it (0 until it has; after some seconds of echo)} */
    public int getEchoDelayMs() {
        return echoDelayMs;
    }

    /** {@return the playback stream's latency plus the capture stream's, in milliseconds, as the streams last reported them} */
    public int getStreamDelayMs() {
        return streamDelayMs;
    }

    /** {@return the gain the gain control applies now, in dB (0 while it is off)} */
    public double getGainDb() {
        return gainDb;
    }

    /** {@return the 10 ms capture blocks processed so far} */
    public long getCaptureBlocks() {
        return captureBlocks;
    }

    /** {@return the 10 ms playback blocks taken in as the echo's reference so far} */
    public long getRenderBlocks() {
        return renderBlocks;
    }

    /** {@return the playback blocks lost because the capture side had fallen behind (or was not running)} */
    public long getRenderBlocksDropped() {
        return renderBlocksDropped;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof JniVoiceStats)) return false;
        JniVoiceStats other = (JniVoiceStats) o;
        return Double.compare(echoReturnLossEnhancementDb, other.echoReturnLossEnhancementDb) == 0
                && echoDelayMs == other.echoDelayMs && streamDelayMs == other.streamDelayMs
                && Double.compare(gainDb, other.gainDb) == 0 && captureBlocks == other.captureBlocks
                && renderBlocks == other.renderBlocks && renderBlocksDropped == other.renderBlocksDropped;
    }

    @Override
    public int hashCode() {
        return java.util.Objects.hash(echoReturnLossEnhancementDb, echoDelayMs, streamDelayMs, gainDb, captureBlocks,
                renderBlocks, renderBlocksDropped);
    }

    @Override
    public String toString() {
        return "JniVoiceStats{echoReturnLossEnhancementDb=" + echoReturnLossEnhancementDb + ", echoDelayMs="
                + echoDelayMs + ", streamDelayMs=" + streamDelayMs + ", gainDb=" + gainDb + ", captureBlocks="
                + captureBlocks + ", renderBlocks=" + renderBlocks + ", renderBlocksDropped=" + renderBlocksDropped
                + "}";
    }
}
