package com.kovadne.lumisonde.libsamplerate;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;

/**
 * Converts a continuous stream of interleaved 16-bit little-endian audio from one sample rate
 * to another. Make one instance per stream and direction; calls on one instance must not
 * overlap: a {@link #process} or {@link #destroy} made while another runs throws
 * {@link IllegalStateException} ("called from two threads at once") and does nothing. Call
 * {@link #destroy()} when the stream ends, then {@link #close()} (or let the object become
 * unreachable) to release the native object. {@code close()} may overlap any call; the native
 * object is released when the last call in flight returns.
 */
public abstract class JniResamplerManager implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    // Converter qualities: the values of libsamplerate's converter constants.
    /** Band-limited sinc interpolation, best quality (slowest). */
    public static final int SRC_SINC_BEST_QUALITY = 0;
    /** Band-limited sinc interpolation, medium quality. */
    public static final int SRC_SINC_MEDIUM_QUALITY = 1;
    /** Band-limited sinc interpolation, fastest of the three. */
    public static final int SRC_SINC_FASTEST = 2;
    /** Repeats the last sample: very fast, poor quality. */
    public static final int SRC_ZERO_ORDER_HOLD = 3;
    /** Linear interpolation: very fast, poor quality. */
    public static final int SRC_LINEAR = 4;

    /**
     * Converts the next chunk of the stream and returns what the converter produced for it: a
     * whole number of frames, possibly none. Bytes of a trailing partial frame are ignored.
     *
     * @param input the next chunk, interleaved 16-bit samples
     * @return the converted audio, a new array
     * @throws RuntimeException "src_process failed: N" with libsamplerate's error number N (for
     *     example 2 when the converter could not be made), or when called after {@link #destroy()}
     */
    public abstract byte[] process(byte[] input);

    /** Ends the stream and releases the converter; later {@link #process} calls throw. */
    public abstract void destroy();

    /** Releases the native object; later calls throw {@link IllegalStateException}. */
    @Override
    public abstract void close();

    /**
     * Makes a converter for one stream.
     *
     * @param converterType one of the {@code SRC_*} constants
     * @param inputSampleRate the rate of the audio handed to {@link #process}, in hertz
     * @param outputSampleRate the rate of the audio it returns, in hertz
     * @param bitsPerSample must be 16
     * @param channels interleaved channels per frame, at least 1
     * @return the converter
     * @throws RuntimeException "16-bit supported only", or for a channel count below 1
     */
    public static native JniResamplerManager create(
            int converterType, double inputSampleRate, double outputSampleRate, int bitsPerSample, int channels);

    static final class CppProxy extends JniResamplerManager {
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
        public byte[] process(byte[] input) {
            long ref = handle.acquireExclusive();
            try {
                return native_process(ref, input);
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

        private static native byte[] native_process(long nativeRef, byte[] input);

        private static native void native_destroy(long nativeRef);
    }
}
