package com.snapchat.djinni;

/** Frees native storage behind direct buffers made by native code (see NativeObjectManager). */
public final class DataRefHelper {
    private DataRefHelper() {}

    /** Frees the native storage at {@code nativeRef}; 0 does nothing. Registered at library load. */
    static native void nativeDestroy(long nativeRef);
}
