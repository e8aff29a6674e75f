package com.kovadne.lumisonde.bridge;

/** The byte-array conversion of the test-only library, with native allocations refused on request. */
final class BinaryProbe {
    static {
        BridgeProbe.javaProxiesCreated();  // loads the test-only library
    }

    private BinaryProbe() {}

    /** Converts {@code array} while allocations of {@code refuseFrom} bytes or more fail. */
    static native int toCppRefusingFrom(byte[] array, int refuseFrom);

    /** The native copy of {@code array} (in the thread's argument buffer) once {@code during} has run. */
    static native byte[] argumentAround(byte[] array, Runnable during);
}
