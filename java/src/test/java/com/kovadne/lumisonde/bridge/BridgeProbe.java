package com.kovadne.lumisonde.bridge;

import com.kovadne.lumisonde.NativeLibrary;
import java.nio.ByteBuffer;

/** Natives of the test-only library (libpellucast-testjni.so), built with the same runtime. */
public final class BridgeProbe {
    public static final String PATH_PROPERTY = "pellucast.testlib";

    static {
        NativeLibrary.load();
        String path = System.getProperty(PATH_PROPERTY);
        if (path == null) {
            throw new IllegalStateException("-D" + PATH_PROPERTY + " is not set: run the tests with scripts/test");
        }
        System.load(path);
    }

    private BridgeProbe() {}

    public static native int throwRuntimeError(String text);

    public static native int throwNonStandard(int kind);

    public static native boolean callListenerHere(ProbeListener listener);

    public static native int callListenerOnNativeThread(ProbeListener listener, int times);

    public static native int callListenerOnForeignThread(ProbeListener listener);

    public static native long holdListener(ProbeListener listener);

    public static native void dropListener();

    public static native long listenerProxyAddress(ProbeListener listener);

    public static native boolean nullListenerIsEmpty();

    public static native int javaProxiesCreated();

    public static native Object brokenListener(ProbeListener listener);

    public static native JniProbeObject sharedObject();

    public static native void forgetSharedObject();

    public static native JniProbeObject freshObject();

    public static native JniProbeObject emptyObject();

    public static native int liveObjects();

    public static native Object missingClassRecord();

    public static native Object incompleteRecord();

    public static native long[] dataRefFacts(ByteBuffer buffer);

    public static native long[] writableFacts(ByteBuffer buffer);

    public static native void writableOnly(ByteBuffer buffer, int which);

    public static native ByteBuffer dataRefFromVector(int size);

    public static native ByteBuffer dataRefCopy(byte[] data);

    /** Natively made buffers whose native storage has not been freed yet. */
    public static native int dataRefStorageCount();
}
