package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.NativeLibrary;
import java.nio.ByteBuffer;

/** Hand-written JNI baselines in the test-only library (-Dpellucast.testlib, set by scripts/bench). */
final class RawJni {
    private static boolean loaded;

    private RawJni() {}

    static synchronized void load() {
        if (loaded) return;
        NativeLibrary.load();
        System.load(System.getProperty("pellucast.testlib"));
        loaded = true;
    }

    static native byte[] rawEchoArray(byte[] data);

    static native byte[] rawEchoArrayWithEchoCopy(byte[] data);

    static native ByteBuffer rawEchoDataview(ByteBuffer buffer);

    static native Object rawEchoRecord(Object record);
}
