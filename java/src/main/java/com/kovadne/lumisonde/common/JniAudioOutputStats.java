package com.kovadne.lumisonde.common;

/**
 * Playback queue statistics. The peak level and the drop count cover the time since the previous
 * {@code getStats()}, which resets them; the current level is a snapshot.
 */
public final class JniAudioOutputStats {
    final long maxQueueSize;
    final long queueSize;
    final long discardedBufferCount;

    public JniAudioOutputStats(long maxQueueSize, long queueSize, long discardedBufferCount) {
        this.maxQueueSize = maxQueueSize;
        this.queueSize = queueSize;
        this.discardedBufferCount = discardedBufferCount;
    }

    /** The highest number of buffers waiting that an offer saw. */
    public long getMaxQueueSize() {
        return maxQueueSize;
    }

    /** Buffers waiting now. */
    public long getQueueSize() {
        return queueSize;
    }

    /** Offers the queue dropped (never played). */
    public long getDiscardedBufferCount() {
        return discardedBufferCount;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof JniAudioOutputStats)) return false;
        JniAudioOutputStats other = (JniAudioOutputStats) o;
        return maxQueueSize == other.maxQueueSize && queueSize == other.queueSize
                && discardedBufferCount == other.discardedBufferCount;
    }

    @Override
    public int hashCode() {
        return java.util.Objects.hash(maxQueueSize, queueSize, discardedBufferCount);
    }

    @Override
    public String toString() {
        return "JniAudioOutputStats{maxQueueSize=" + maxQueueSize + ", queueSize=" + queueSize
                + ", discardedBufferCount=" + discardedBufferCount + "}";
    }
}
