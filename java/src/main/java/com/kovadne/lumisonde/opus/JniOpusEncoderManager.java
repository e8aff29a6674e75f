package com.kovadne.lumisonde.opus;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;
import java.nio.ByteBuffer;

/**
 * Encodes 16-bit little-endian interleaved audio into Opus packets. Every packet is written at
 * the start of the direct buffer given to {@link #create}; {@link #encode} returns its length.
 * Keep that buffer reachable for as long as this encoder lives, and read it only between calls.
 * One stream per instance, one call at a time: a call made while another runs on the same
 * instance throws {@link IllegalStateException} ("called from two threads at once") and does
 * nothing. Only {@link #close()} may overlap other calls; the native object is released when
 * the last call in flight returns.
 */
public abstract class JniOpusEncoderManager implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /**
     * Makes the codec.
     *
     * @param sampleRate 8000, 12000, 16000, 24000 or 48000
     * @param channels 1 or 2
     * @param application what the audio is, as libopus tunes for it
     * @return "" on success, else the libopus error number (e.g. "-1" for a bad rate)
     */
    public abstract String start(int sampleRate, int channels, JniOpusApplication application);

    /**
     * Sets the bitrate.
     *
     * @param bitrate bits per second, or a libopus special value
     * @return status text as for {@link #start}
     */
    public abstract String setEncoderBitrate(int bitrate);

    /**
     * Turns in-band forward error correction on or off. With it on, each packet also carries a
     * coarse copy of the packet before it, which the receiver decodes with
     * {@link JniOpusDecoderManager#decodeFec} when that one was lost. libopus adds the copy only
     * while {@link #setPacketLossPercentage} is above zero, and only in its speech (SILK) modes.
     *
     * @param enabled whether packets carry the redundancy
     * @return status text as for {@link #start} ("-6" without a codec)
     */
    public abstract String setInbandFec(boolean enabled);

    /**
     * Tells the encoder how many packets the network is expected to lose: the higher, the more
     * bits go to the redundancy of {@link #setInbandFec} and the sturdier the prediction.
     *
     * @param percentage 0 to 100
     * @return status text as for {@link #start} ("-1" outside 0 to 100, "-6" without a codec)
     */
    public abstract String setPacketLossPercentage(int percentage);

    /**
     * Turns discontinuous transmission on or off. With it on, the encoder sends a packet only
     * every 400 ms or so during silence; {@link #encode} returns 1 or 2 for the packets it skips,
     * which need not be sent (the receiver conceals the gap, which comfort noise fills).
     *
     * @param enabled whether silence is sent sparsely
     * @return status text as for {@link #start} ("-6" without a codec)
     */
    public abstract String setDtx(boolean enabled);

    /**
     * Encodes {@code frameSize} samples per channel of {@code pcm}, starting at byte
     * {@code offset}, into the output buffer. Returns the packet length (at most
     * {@code maxPacketBytes}) or a negative libopus error: -1 bad argument (sizes outside
     * {@code pcm} or the output buffer included), -6 no codec.
     *
     * @param pcm holds the audio
     * @param offset where the frame starts in {@code pcm}, in bytes
     * @param maxPacketBytes the longest packet to write
     * @param frameSize samples per channel (2.5 to 60 ms at the codec's rate)
     * @return the packet length or a negative libopus error
     */
    public abstract int encode(byte[] pcm, int offset, int maxPacketBytes, int frameSize);

    /** Does nothing; the codec stays usable. */
    public abstract void stop();

    /** Releases the codec; {@link #start} may make a new one. Safe to call twice. */
    public abstract void destroy();

    /** Releases the native object (and its codec); later calls throw {@link IllegalStateException}. */
    @Override
    public abstract void close();

    /**
     * Makes an encoder without a codec; {@link #start} makes one.
     *
     * @param outputBuffer receives the packets; must be direct ({@link ByteBuffer#allocateDirect}) and
     *     writable (a read-only buffer is refused)
     * @return the encoder
     */
    public static native JniOpusEncoderManager create(ByteBuffer outputBuffer);

    static final class CppProxy extends JniOpusEncoderManager {
        private final long nativeRef;
        private final NativeObjectManager.Handle handle;

        private CppProxy(long nativeRef) {
            this.nativeRef = nativeRef;
            this.handle = NativeObjectManager.manage(this, CppProxy::nativeDestroy, nativeRef);
        }

        long nativeRef() {
            return nativeRef;
        }

        @Override
        public void close() {
            handle.close();
        }

        @Override
        public String start(int sampleRate, int channels, JniOpusApplication application) {
            long ref = handle.acquireExclusive();
            try {
                return native_start(ref, sampleRate, channels, application);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public String setEncoderBitrate(int bitrate) {
            long ref = handle.acquireExclusive();
            try {
                return native_setEncoderBitrate(ref, bitrate);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public String setInbandFec(boolean enabled) {
            long ref = handle.acquireExclusive();
            try {
                return native_setInbandFec(ref, enabled);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public String setPacketLossPercentage(int percentage) {
            long ref = handle.acquireExclusive();
            try {
                return native_setPacketLossPercentage(ref, percentage);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public String setDtx(boolean enabled) {
            long ref = handle.acquireExclusive();
            try {
                return native_setDtx(ref, enabled);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public int encode(byte[] pcm, int offset, int maxPacketBytes, int frameSize) {
            long ref = handle.acquireExclusive();
            try {
                return native_encode(ref, pcm, offset, maxPacketBytes, frameSize);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public void stop() {
            long ref = handle.acquireExclusive();
            try {
                native_stop(ref);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public void destroy() {
            long ref = handle.acquireExclusive();
            try {
                native_destroy(ref);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        private static native void nativeDestroy(long nativeRef);

        private static native String native_start(long nativeRef, int sampleRate, int channels,
                JniOpusApplication application);

        private static native String native_setEncoderBitrate(long nativeRef, int bitrate);

        private static native String native_setInbandFec(long nativeRef, boolean enabled);

        private static native String native_setPacketLossPercentage(long nativeRef, int percentage);

        private static native String native_setDtx(long nativeRef, boolean enabled);

        private static native int native_encode(long nativeRef, byte[] pcm, int offset, int maxPacketBytes,
                int frameSize);

        private static native void native_stop(long nativeRef);

        private static native void native_destroy(long nativeRef);
    }
}
