package com.kovadne.lumisonde.bridge;

/**
 * A natively implemented object of the test library. Its proxy does not register with a cleaner:
 * the tests call nativeDestroy themselves to drive the handle rules step by step.
 */
public abstract class JniProbeObject {
    public abstract long nativeRef();

    static final class CppProxy extends JniProbeObject {
        private final long nativeRef;

        private CppProxy(long nativeRef) {
            this.nativeRef = nativeRef;
        }

        @Override
        public long nativeRef() {
            return nativeRef;
        }

        static native void nativeDestroy(long nativeRef);
    }

    public static void destroy(long nativeRef) {
        CppProxy.nativeDestroy(nativeRef);
    }
}
