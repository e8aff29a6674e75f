package com.kovadne.lumisonde.noise;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;
import com.snapchat.djinni.Outcome;

/**
 * Denoises captured speech one frame at a time (mono, 16-bit little-endian, 48 kHz), with an
 * optional voice-detection cutoff that silences the output after a hold time without voice.
 * One instance serves one stream: feed its frames in order, one call at a time. A call that
 * would overlap another {@code processFrame} or cutoff call on the same instance throws
 * {@link IllegalStateException} ("called from two threads at once") and does nothing.
 * {@link #getRequiredSamplesCount()} and {@link #close()} may overlap any call; after
 * {@code close()} the native object is released when the last call in flight returns.
 */
public abstract class JniNoiseManager implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /**
     * Samples per frame; {@link #processFrame} takes twice as many bytes.
     *
     * @return 480
     */
    public abstract int getRequiredSamplesCount();

    /**
     * Silences frames without voice (probability below {@code voiceThreshold}) once
     * {@code voiceHoldMs} have passed since the last voice frame. An {@code inputMix} above 0
     * blends that share of the unprocessed input into every processed frame, and keeps doing so
     * after {@link #disableVoiceDetectionCutoff}.
     *
     * @param voiceHoldMs how long after the last voice frame the output stays open, in milliseconds
     * @param voiceThreshold voice probability (0 to 1) from which a frame counts as voice
     * @param inputMix share (0 to 1) of the unprocessed input blended into every processed frame
     */
    public abstract void enableVoiceDetectionCutoff(long voiceHoldMs, float voiceThreshold, float inputMix);

    /** Stops silencing frames without voice; the input mix set with the cutoff stays. */
    public abstract void disableVoiceDetectionCutoff();

    /**
     * Denoises the {@code size} bytes at {@code offset} of {@code frame}. The result is a new
     * array of {@code size} bytes; the error names a size other than 2 × samples per frame, or a
     * range outside {@code frame}.
     *
     * @param frame holds the frame
     * @param offset where the frame starts in {@code frame}, in bytes
     * @param size the frame's length in bytes (2 × {@link #getRequiredSamplesCount})
     * @return the denoised frame, or the error
     */
    public abstract Outcome<byte[], String> processFrame(byte[] frame, int offset, int size);

    /** Releases the native object; later calls throw {@link IllegalStateException}. */
    @Override
    public abstract void close();

    /**
     * Makes a suppressor for one stream, the cutoff off.
     *
     * @return the suppressor
     * @throws RuntimeException if the suppressor cannot be set up
     */
    public static native JniNoiseManager create();

    static final class CppProxy extends JniNoiseManager {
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
        public int getRequiredSamplesCount() {
            long ref = handle.acquire();
            try {
                return native_getRequiredSamplesCount(ref);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public void enableVoiceDetectionCutoff(long voiceHoldMs, float voiceThreshold, float inputMix) {
            long ref = handle.acquireExclusive();
            try {
                native_enableVoiceDetectionCutoff(ref, voiceHoldMs, voiceThreshold, inputMix);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public void disableVoiceDetectionCutoff() {
            long ref = handle.acquireExclusive();
            try {
                native_disableVoiceDetectionCutoff(ref);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public Outcome<byte[], String> processFrame(byte[] frame, int offset, int size) {
            long ref = handle.acquireExclusive();
            try {
                return native_processFrame(ref, frame, offset, size);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        private static native int native_getRequiredSamplesCount(long nativeRef);

        private static native void native_enableVoiceDetectionCutoff(
                long nativeRef, long voiceHoldMs, float voiceThreshold, float inputMix);

        private static native void native_disableVoiceDetectionCutoff(long nativeRef);

        private static native Outcome<byte[], String> native_processFrame(
                long nativeRef, byte[] frame, int offset, int size);

        private static native void nativeDestroy(long nativeRef);
    }
}
