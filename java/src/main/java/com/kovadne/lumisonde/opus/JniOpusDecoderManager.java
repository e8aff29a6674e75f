package com.kovadne.lumisonde.opus;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;
import java.nio.ByteBuffer;

/**
 * Decodes Opus packets into 16-bit little-endian interleaved audio, written at the start of the
 * direct buffer given to {@link #create}; {@link #decode} returns the number of bytes written.
 * Keep that buffer reachable for as long as this decoder lives, and read it only between calls.
 * One stream per instance, packets in order, one call at a time: a call made while another
 * runs on the same instance throws {@link IllegalStateException} ("called from two threads at
 * once") and does nothing. Only {@link #close()} may overlap other calls; the native object is
 * released when the last call in flight returns.
 */
public abstract class JniOpusDecoderManager implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /**
     * Makes the codec.
     *
     * @param sampleRate 8000, 12000, 16000, 24000 or 48000
     * @param channels 1 or 2
     * @return "" on success, else the libopus error number (e.g. "-1" for a bad rate)
     */
    public abstract String start(int sampleRate, int channels);

    /**
     * Decodes one packet of at most {@code frameSize} samples per channel; an empty packet stands
     * for a lost one and is concealed. Returns the bytes written or a negative libopus error:
     * -1 bad argument, -2 output buffer smaller than {@code frameSize} frames, -4 invalid packet,
     * -6 no codec.
     *
     * @param packet one Opus packet; empty for a lost one
     * @param frameSize the most samples per channel to decode
     * @return the bytes written at the start of the output buffer, or a negative libopus error
     */
    public abstract int decode(byte[] packet, int frameSize);

    /**
     * Stands in for a lost packet with the redundancy that the packet after it carries (see
     * {@link JniOpusEncoderManager#setInbandFec}): decodes exactly {@code frameSize} samples per
     * channel, the lost packet's duration, as a multiple of 2.5 ms. Call it when the packet after
     * a gap has come, then {@link #decode} that packet as usual. If {@code nextPacket} holds no
     * redundancy (or is empty) the lost packet is concealed as {@code decode} would.
     *
     * @param nextPacket the packet that follows the lost one
     * @param frameSize the lost packet's samples per channel
     * @return the bytes written, or a negative libopus error as for {@link #decode}
     */
    public abstract int decodeFec(byte[] nextPacket, int frameSize);

    /** Does nothing; the codec stays usable. */
    public abstract void stop();

    /** Releases the codec; {@link #start} may make a new one. Safe to call twice. */
    public abstract void destroy();

    /** Releases the native object (and its codec); later calls throw {@link IllegalStateException}. */
    @Override
    public abstract void close();

    /**
     * Makes a decoder without a codec; {@link #start} makes one.
     *
     * @param outputBuffer receives decoded audio; must be direct ({@link ByteBuffer#allocateDirect}) and
     *     writable (a read-only buffer is refused)
     * @return the decoder
     */
    public static native JniOpusDecoderManager create(ByteBuffer outputBuffer);

    static final class CppProxy extends JniOpusDecoderManager {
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
        public String start(int sampleRate, int channels) {
            long ref = handle.acquireExclusive();
            try {
                return native_start(ref, sampleRate, channels);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public int decode(byte[] packet, int frameSize) {
            long ref = handle.acquireExclusive();
            try {
                return native_decode(ref, packet, frameSize);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public int decodeFec(byte[] nextPacket, int frameSize) {
            long ref = handle.acquireExclusive();
            try {
                return native_decodeFec(ref, nextPacket, frameSize);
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

        private static native String native_start(long nativeRef, int sampleRate, int channels);

        private static native int native_decode(long nativeRef, byte[] packet, int frameSize);

        private static native int native_decodeFec(long nativeRef, byte[] nextPacket, int frameSize);

        private static native void native_stop(long nativeRef);

        private static native void native_destroy(long nativeRef);
    }
}
