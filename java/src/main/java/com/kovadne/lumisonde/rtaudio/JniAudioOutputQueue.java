package com.kovadne.lumisonde.rtaudio;

import com.kovadne.lumisonde.NativeLibrary;
import com.kovadne.lumisonde.common.JniAudioOutputStats;
import com.snapchat.djinni.NativeObjectManager;

/**
 * The application's end of a playback stream, returned by
 * {@link JniAudioManager#openOutputStream}. Offer buffers from one thread at a time; each device
 * callback plays one of them, or silence while the queue is empty or holding.
 *
 * <p>{@code enqueue} is the single producer: an {@code enqueue} made while another runs throws
 * {@link IllegalStateException} ("called from two threads at once") and stores nothing.
 * {@code getStats()} and {@code close()} may be called from any thread at any time, beside
 * {@code enqueue}.
 */
public abstract class JniAudioOutputQueue implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /**
     * Offers a copy of {@code data} (samples in the stream's format, one callback's worth). The
     * queue stores or drops it; only the statistics tell which. A callback plays at most the
     * device's buffer of it and fills a shorter one up with silence.
     *
     * @param data samples in the stream's format
     */
    public abstract void enqueue(byte[] data);

    /** {@return peak level and drops since the previous call (both reset here), and the current level} */
    public abstract JniAudioOutputStats getStats();

    /**
     * Releases this handle; later calls throw {@link IllegalStateException}. The manager keeps the
     * queue alive while its stream is open, so this is safe before {@code closeStream}.
     */
    @Override
    public abstract void close();

    static final class CppProxy extends JniAudioOutputQueue {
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
        public void enqueue(byte[] data) {
            long ref = handle.acquireExclusive();
            try {
                native_enqueue(ref, data);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public JniAudioOutputStats getStats() {
            long ref = handle.acquire();
            try {
                return native_getStats(ref);
            } finally {
                handle.release(this);
            }
        }

        private static native void nativeDestroy(long nativeRef);

        private static native void native_enqueue(long nativeRef, byte[] data);

        private static native JniAudioOutputStats native_getStats(long nativeRef);
    }
}
