package com.kovadne.lumisonde.bench;

import com.kovadne.lumisonde.rtaudio.JniAudioInputListener;
import java.nio.ByteBuffer;

/** A JACK capture stream with a timed callback, in the test-only library (see capture_timing.cpp). */
final class CaptureTiming {
    private CaptureTiming() {}

    static native long open(ByteBuffer buffer, int bufferSize, JniAudioInputListener listener, int callbacks);

    static native int count(long handle);

    static native long[] close(long handle);
}
