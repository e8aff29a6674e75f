package com.kovadne.lumisonde.echo;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;

/**
 * Removes the echo of what the speaker plays from what the microphone hears. Hand it every
 * 10 ms block just before it is played ({@link #analyzeRender}) and every captured 10 ms block
 * ({@link #processCapture}); blocks are 16-bit little-endian, interleaved, of
 * {@link #getFrameBytes()} bytes on both sides. One instance serves one call. The render and the
 * capture side may be called from two threads at once, one each (a call application renders on its
 * playback thread and captures on its capture thread): a render block waits for the next capture
 * call, which takes it in first. A call that would overlap another of the same side throws
 * {@link IllegalStateException} ("called from two threads at once") and does nothing;
 * {@link #getFrameBytes()}, {@link #getStats()} and {@link #close()} may overlap any call.
 */
public abstract class JniEchoCanceller implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /** {@return the bytes of a 10 ms block: sampleRate / 100 × channels × 2} */
    public abstract int getFrameBytes();

    /**
     * Takes a block about to be played as the reference for the echo. It waits (in a lock-free
     * ring of 32 blocks) for the next {@link #processCapture} call; beyond that the capture side
     * has fallen behind and the block is dropped.
     *
     * @param frame {@link #getFrameBytes()} bytes
     * @throws RuntimeException for a block of another size (nothing is fed then)
     */
    public abstract void analyzeRender(byte[] frame);

    /**
     * Removes the echo from a captured block.
     *
     * @param frame {@link #getFrameBytes()} bytes from the microphone
     * @return a new block of the same size without the echo
     * @throws RuntimeException for a block of another size
     */
    public abstract byte[] processCapture(byte[] frame);

    /** {@return the echo reduction and the delay estimate now (read every 100 ms; the canceller itself updates them about once a second, the delay only after some seconds of echo)} */
    public abstract JniEchoStats getStats();

    /** Releases the native object; later calls throw {@link IllegalStateException}. */
    @Override
    public abstract void close();

    /**
     * Makes a canceller for one call.
     *
     * @param sampleRate 8000, 16000, 32000 or 48000
     * @param channels 1 or 2
     * @return the canceller
     * @throws RuntimeException for another rate or channel count, or if it cannot be set up
     */
    public static native JniEchoCanceller create(int sampleRate, int channels);

    static final class CppProxy extends JniEchoCanceller {
        // The handle's exclusive lanes: one caller per side at a time, the two sides at once.
        private static final int CAPTURE = 0, RENDER = 1;
        private final long nativeRef;
        private final NativeObjectManager.Handle handle;

        private CppProxy(long nativeRef) {
            this.nativeRef = nativeRef;
            this.handle = NativeObjectManager.manage(this, CppProxy.class, nativeRef);
        }

        long nativeRef() {
            return nativeRef;
        }

        @Override
        public void close() {
            handle.close();
        }

        @Override
        public int getFrameBytes() {
            long ref = handle.acquire();
            try {
                return native_getFrameBytes(ref);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public void analyzeRender(byte[] frame) {
            long ref = handle.acquireExclusive(RENDER);
            try {
                native_analyzeRender(ref, frame);
            } finally {
                handle.releaseExclusive(RENDER, this);
            }
        }

        @Override
        public byte[] processCapture(byte[] frame) {
            long ref = handle.acquireExclusive(CAPTURE);
            try {
                return native_processCapture(ref, frame);
            } finally {
                handle.releaseExclusive(CAPTURE, this);
            }
        }

        @Override
        public JniEchoStats getStats() {
            long ref = handle.acquire();
            try {
                return native_getStats(ref);
            } finally {
                handle.release(this);
            }
        }

        private static native int native_getFrameBytes(long nativeRef);

        private static native void native_analyzeRender(long nativeRef, byte[] frame);

        private static native byte[] native_processCapture(long nativeRef, byte[] frame);

        private static native JniEchoStats native_getStats(long nativeRef);

        private static native void nativeDestroy(long nativeRef);
    }
}
