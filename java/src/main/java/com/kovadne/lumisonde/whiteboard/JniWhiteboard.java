package com.kovadne.lumisonde.whiteboard;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;
import com.snapchat.djinni.Outcome;
import java.nio.ByteBuffer;

/**
 * Echoes values through the native library, to check every conversion from Java. Stateless:
 * every call may overlap any other, from any number of threads.
 */
public abstract class JniWhiteboard implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /**
     * @param value any text
     * @return a successful outcome holding {@code value}
     */
    public abstract Outcome<String, String> outcomeSuccess(String value);

    /**
     * @param value any text
     * @return a failed outcome holding {@code value} as its error
     */
    public abstract Outcome<String, String> outcomeFailure(String value);

    /**
     * @param value any record
     * @return an equal record, converted there and back
     */
    public abstract JniMyRecord record(JniMyRecord value);

    /**
     * Hands the array to native code, which reads it.
     *
     * @param value any array
     */
    public abstract void sendArray(byte[] value);

    /**
     * @param value any array
     * @return a new array with the same bytes
     */
    public abstract byte[] sendAndReceiveArray(byte[] value);

    /**
     * Hands the buffer's memory to native code, which reads it.
     *
     * @param value a direct buffer
     */
    public abstract void sendDataview(ByteBuffer value);

    /**
     * @param value a direct buffer
     * @return a new direct buffer over the same memory as {@code value}, with the same capacity
     */
    public abstract ByteBuffer sendAndReceiveDataview(ByteBuffer value);

    /** Releases the native object; later calls throw {@link IllegalStateException}. */
    @Override
    public abstract void close();

    /** {@return a new whiteboard} */
    public static native JniWhiteboard create();

    static final class CppProxy extends JniWhiteboard {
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
        public Outcome<String, String> outcomeSuccess(String value) {
            long ref = handle.acquire();
            try {
                return native_outcomeSuccess(ref, value);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public Outcome<String, String> outcomeFailure(String value) {
            long ref = handle.acquire();
            try {
                return native_outcomeFailure(ref, value);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public JniMyRecord record(JniMyRecord value) {
            long ref = handle.acquire();
            try {
                return native_record(ref, value);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public void sendArray(byte[] value) {
            long ref = handle.acquire();
            try {
                native_sendArray(ref, value);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public byte[] sendAndReceiveArray(byte[] value) {
            long ref = handle.acquire();
            try {
                return native_sendAndReceiveArray(ref, value);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public void sendDataview(ByteBuffer value) {
            long ref = handle.acquire();
            try {
                native_sendDataview(ref, value);
            } finally {
                handle.release(this);
            }
        }

        @Override
        public ByteBuffer sendAndReceiveDataview(ByteBuffer value) {
            long ref = handle.acquire();
            try {
                return native_sendAndReceiveDataview(ref, value);
            } finally {
                handle.release(this);
            }
        }

        private static native void nativeDestroy(long nativeRef);

        private static native Outcome<String, String> native_outcomeSuccess(long nativeRef, String value);

        private static native Outcome<String, String> native_outcomeFailure(long nativeRef, String value);

        private static native JniMyRecord native_record(long nativeRef, JniMyRecord value);

        private static native void native_sendArray(long nativeRef, byte[] value);

        private static native byte[] native_sendAndReceiveArray(long nativeRef, byte[] value);

        private static native void native_sendDataview(long nativeRef, ByteBuffer value);

        private static native ByteBuffer native_sendAndReceiveDataview(long nativeRef, ByteBuffer value);
    }
}
