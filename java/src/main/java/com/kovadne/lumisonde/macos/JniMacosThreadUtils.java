package com.kovadne.lumisonde.macos;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;
import com.snapchat.djinni.Outcome;

/** Scheduling class of the calling thread. Only static operations: no instance is ever made. */
public abstract class JniMacosThreadUtils implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /**
     * Sets the scheduling class of the calling thread, and of no other thread. The result is 0;
     * the error is the system's status for a refused class (on Linux an {@code errno}, for example
     * {@code EACCES} when an unprivileged thread asks for a user class).
     *
     * @param qosClass the class to set
     * @return 0, or the system's status of the refusal
     */
    public static native Outcome<Byte, Integer> setQos(JniQosClass qosClass);

    @Override
    public abstract void close();

    static final class CppProxy extends JniMacosThreadUtils {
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

        private static native void nativeDestroy(long nativeRef);
    }
}
