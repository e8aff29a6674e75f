package com.kovadne.lumisonde.rtaudio;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;
import java.util.ArrayList;

/**
 * Lists the host's audio devices and holds at most one open stream, capture or playback, on
 * one host audio API. Capture and playback at the same time need two managers. Call one
 * manager from one thread at a time: a call made while another runs on the same manager (device
 * listing included) throws {@link IllegalStateException} ("called from two threads at once")
 * and does nothing. Only {@link #close()} may overlap other calls; the native manager is
 * released when the last call in flight returns.
 */
public abstract class JniAudioManager implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /** The devices as the host lists them now; asked afresh on every call. */
    public abstract ArrayList<JniAudioDevice> getDevices();

    /** True while a stream is open and started. */
    public abstract boolean isStreamRunning();

    /** Closes whichever stream is open (stopping it first); does nothing when none is open. */
    public abstract void closeStream();

    /**
     * Releases the native manager (its RtAudio object closes any stream still open); later calls
     * throw {@link IllegalStateException}.
     */
    @Override
    public abstract void close();

    /**
     * A manager on {@code type}. An API that the library was not built with falls back to one
     * that it was built with.
     */
    public static native JniAudioManager create(JniAudioApiType type);

    static final class CppProxy extends JniAudioManager {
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
        public ArrayList<JniAudioDevice> getDevices() {
            long ref = handle.acquireExclusive();
            try {
                return native_getDevices(ref);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public boolean isStreamRunning() {
            long ref = handle.acquireExclusive();
            try {
                return native_isStreamRunning(ref);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public void closeStream() {
            long ref = handle.acquireExclusive();
            try {
                native_closeStream(ref);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        private static native void nativeDestroy(long nativeRef);

        private static native ArrayList<JniAudioDevice> native_getDevices(long nativeRef);

        private static native boolean native_isStreamRunning(long nativeRef);

        private static native void native_closeStream(long nativeRef);
    }
}
