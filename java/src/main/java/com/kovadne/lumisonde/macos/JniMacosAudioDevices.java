package com.kovadne.lumisonde.macos;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;

/**
 * Notifications when the host's audio devices change. Creating the object registers nothing;
 * switch each kind of notification on separately. Failures to register are only logged.
 * {@link #close()} ends every notification to the listener; it waits for one in progress, so
 * do not call it while holding a lock the listener needs. Every call may overlap any other,
 * from any thread; {@code close()} takes effect when the last call in flight returns.
 */
public abstract class JniMacosAudioDevices implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /** Calls {@link JniAudioDeviceChangeListener#onListChanged()} whenever a device appears or goes. */
    public abstract void listenToAudioDeviceListChanges();

    /** Watches the sample rate and configuration of every device present now. */
    public abstract void listenToAudioDeviceFormatChanges();

    /** Stops all notifications and releases the native object; later calls throw. */
    @Override
    public abstract void close();

    /**
     * Makes the object; nothing is registered yet.
     *
     * @param listener called on the host's notification thread; keep its calls short
     * @return the object
     * @throws RuntimeException if {@code listener} is null
     */
    public static native JniMacosAudioDevices create(JniAudioDeviceChangeListener listener);

    static final class CppProxy extends JniMacosAudioDevices {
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
        public void listenToAudioDeviceListChanges() {
            long ref = handle.acquire();
            try {
                native_listenToAudioDeviceListChanges(ref);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public void listenToAudioDeviceFormatChanges() {
            long ref = handle.acquire();
            try {
                native_listenToAudioDeviceFormatChanges(ref);
            } finally {
                handle.release(this);
            }
        }

        private static native void nativeDestroy(long nativeRef);

        private static native void native_listenToAudioDeviceListChanges(long nativeRef);

        private static native void native_listenToAudioDeviceFormatChanges(long nativeRef);
    }
}
