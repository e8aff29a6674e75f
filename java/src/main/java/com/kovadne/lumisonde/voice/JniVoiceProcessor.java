package com.kovadne.lumisonde.voice;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;

/**
 * Voice processing for a call, run by the streams themselves: attach it to the audio managers of
 * the call ({@code JniAudioManager.setVoiceProcessor}), and the playback stream opened on one of
 * them hands it every block the device is given (what the device got, after the playback queue,
 * silence included) as the echo's reference, while the capture stream opened on another runs echo
 * cancellation, noise suppression and gain control on every block before it is written to the
 * application's buffer and the listener is called. The delay between the two comes from the
 * streams' own timing. Nothing on the audio threads takes a lock, allocates or calls into Java for
 * it.
 *
 * <p>Made with every stage off: the capture passes unchanged, bit for bit. The setters and
 * {@link #getStats()} may be called from any thread at any time, also while the streams run; a
 * change takes effect on the next captured block. {@link #close()} stops the processing at once,
 * even while streams use the processor: they go on unprocessed.
 */
public abstract class JniVoiceProcessor implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /**
     * Turns the echo canceller on or off. With it on, the capture lags the microphone by about
     * 13 ms at 48 kHz (8 ms at 16 kHz), and above 8 kHz the audio is band-limited while the near
     * end talks over the far end.
     *
     * @param enabled whether the echo of the playback stream is taken out of the capture
     */
    public abstract void setEchoCancellation(boolean enabled);

    /**
     * Turns the library's noise suppressor on or off (10 ms later audio while on).
     *
     * @param enabled whether noise is taken out of the capture
     */
    public abstract void setNoiseSuppression(boolean enabled);

    /**
     * Turns the gain control on or off: speech is brought to {@code targetLevelDbfs} (its active
     * speech level), loud or quiet as it comes in, without raising the noise in its pauses.
     *
     * @param enabled whether the capture's level is controlled
     * @param targetLevelDbfs the level speech is brought to, -35 to -10 dBFS (e.g. -26; above about
     *     -17 the peak limiter, which keeps every sample below -1 dBFS, holds speech a little short)
     * @throws RuntimeException for a target outside -35 to -10
     */
    public abstract void setGainControl(boolean enabled, int targetLevelDbfs);

    /** {@return what the processor measures now} */
    public abstract JniVoiceStats getStats();

    /**
     * Stops the processing and releases the processor; streams that use it go on unprocessed, and
     * later calls throw {@link IllegalStateException}.
     */
    @Override
    public abstract void close();

    /**
     * Makes a processor for the capture's format.
     *
     * @param sampleRate the capture's rate: 16000 or 48000
     * @param channels the capture's channels: 1 or 2
     * @return the processor, every stage off
     * @throws RuntimeException for another rate or channel count, or if a stage cannot be set up
     */
    public static native JniVoiceProcessor create(int sampleRate, int channels);

    static final class CppProxy extends JniVoiceProcessor implements NativeObjectManager.HandleOwner {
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
        public NativeObjectManager.Handle nativeHandle() {
            return handle;
        }

        @Override
        public void close() {
            handle.close();
        }

        @Override
        public void setEchoCancellation(boolean enabled) {
            long ref = handle.acquire();
            try {
                native_setEchoCancellation(ref, enabled);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public void setNoiseSuppression(boolean enabled) {
            long ref = handle.acquire();
            try {
                native_setNoiseSuppression(ref, enabled);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public void setGainControl(boolean enabled, int targetLevelDbfs) {
            long ref = handle.acquire();
            try {
                native_setGainControl(ref, enabled, targetLevelDbfs);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public JniVoiceStats getStats() {
            long ref = handle.acquire();
            try {
                return native_getStats(ref);
            } finally {
                handle.release(this);
            }
        }

        private static native void native_setEchoCancellation(long nativeRef, boolean enabled);

        private static native void native_setNoiseSuppression(long nativeRef, boolean enabled);

        private static native void native_setGainControl(long nativeRef, boolean enabled, int targetLevelDbfs);

        private static native JniVoiceStats native_getStats(long nativeRef);

        private static native void nativeDestroy(long nativeRef);
    }
}
