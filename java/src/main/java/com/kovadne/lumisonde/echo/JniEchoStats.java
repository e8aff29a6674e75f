package com.kovadne.lumisonde.echo;

/** What the echo canceller measures now: its echo reduction and the echo path's delay. */
public final class JniEchoStats {
    final double echoReturnLossEnhancementDb;
    final int delayMs;

    /**
     * @param echoReturnLossEnhancementDb the echo reduction, in dB
     * @param delayMs the echo path's estimated delay, in milliseconds
     */
    public JniEchoStats(double echoReturnLossEnhancementDb, int delayMs) {
        this.echoReturnLossEnhancementDb = echoReturnLossEnhancementDb;
        this.delayMs = delayMs;
    }

    /** {@return how far the canceller lowers the echo now, in dB (0 until it has measured)} */
    public double getEchoReturnLossEnhancementDb() {
        return echoReturnLossEnhancementDb;
    }

    /** {@return the echo path's delay as the canceller estimates it, in milliseconds} */
    public int getDelayMs() {
        return delayMs;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof JniEchoStats)) return false;
        JniEchoStats other = (JniEchoStats) o;
        return Double.compare(echoReturnLossEnhancementDb, other.echoReturnLossEnhancementDb) == 0
                && delayMs == other.delayMs;
    }

    @Override
    public int hashCode() {
        return java.util.Objects.hash(echoReturnLossEnhancementDb, delayMs);
    }

    @Override
    public String toString() {
        return "JniEchoStats{echoReturnLossEnhancementDb=" + echoReturnLossEnhancementDb + ", delayMs=" + delayMs
                + "}";
    }
}
