package com.snapchat.djinni;

/** Completes a native asynchronous operation with a Java result or error. */
public final class NativeFutureHandler {
    private NativeFutureHandler() {}

    /** Calls the native completion function at {@code nativeFunc} with {@code nativePromise}. */
    static native void nativeHandleResult(long nativeFunc, long nativePromise, Object result, Throwable error);
}
