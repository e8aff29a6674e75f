package com.kovadne.lumisonde.rtaudio;

import com.kovadne.lumisonde.NativeLibrary;
import com.kovadne.lumisonde.voice.JniVoiceProcessor;
import com.snapchat.djinni.NativeObjectManager;
import com.snapchat.djinni.Outcome;
import java.nio.ByteBuffer;
import java.util.ArrayList;

/**
 * Lists the host's audio devices and holds at most one open stream, capture or playback, on
 * one host audio API. Capture and playback at the same time need two managers. Call one
 * manager from one thread at a time: a call made while another runs on the same manager (device
 * listing included) throws {@link IllegalStateException} ("called from two threads at once")
 * and does nothing. Only {@link #close()} may overlap other calls; the native manager is
 * released when the last call in flight returns.
 */
public abstract class JniAudioManager implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /** {@return the devices as the host lists them now; asked afresh on every call} */
    public abstract ArrayList<JniAudioDevice> getDevices();

    /**
     * Opens and starts a capture stream on {@code deviceId} (an id from {@link #getDevices()}):
     * {@code channels} channels from the device's first, {@code sampleRate} frames per second,
     * about {@code frameCount} frames per callback (the host may choose another count; a line on
     * standard error then says so). On every callback the library writes {@code bufferSize} bytes
     * of fresh audio, interleaved samples in {@code format}, to the start of {@code buffer}
     * (position and limit are ignored and left alone) and then calls {@code listener}. A block
     * shorter than {@code bufferSize} is padded with zeros; the library never writes past
     * {@code bufferSize}. The library holds the buffer and the listener until the stream is closed.
     *
     * @param deviceId an id from {@link #getDevices()}
     * @param sampleRate frames per second
     * @param channels input channels, from the device's first
     * @param format the sample format written into {@code buffer}
     * @param buffer a writable direct buffer of at least {@code bufferSize} bytes
     * @param bufferSize bytes written to the start of {@code buffer} per callback
     * @param frameCount frames per callback asked for, 1 to 65536
     * @param listener called on the capture thread after each block is written
     * @return null when the stream runs; otherwise the failure. After a failed start the stream
     *     stays open: call {@link #closeStream()} before opening again.
     * @throws RuntimeException for a heap buffer, a read-only buffer, a negative
     *     {@code bufferSize} or one larger than the buffer, a {@code frameCount} outside 1 to 65536,
     *     or a null listener; nothing is opened
     * @throws Error for a null format or buffer
     */
    public abstract JniAudioErrorWrapper openInputStream(long deviceId, int sampleRate, int channels,
            JniAudioFormat format, ByteBuffer buffer, int bufferSize, int frameCount, JniAudioInputListener listener);

    /**
     * Opens and starts a playback stream on {@code deviceId} and returns its queue, or the error
     * of the failed RtAudio call. Close the stream with {@link #closeStream()}; the queue may be
     * closed before or after that.
     *
     * @param deviceId an id from {@link #getDevices()}
     * @param sampleRate frames per second
     * @param channels output channels, from the device's first
     * @param format the sample format of the buffers
     * @param frameCount frames per callback asked for, 1 to 65536 (the host may grant another count)
     * @param bufferSize bytes of silence per callback when no buffer is queued; should be one
     *     callback's worth ({@code frameCount} x channels x bytes per sample)
     * @param minQueueSize buffers to wait for before playing again after the queue ran low
     * @param maxQueueSize the level above which the queue starts dropping; not 0
     * @param holdDelayMs how long the queue may stay low before playback holds
     * @return the playback queue of the running stream, or the error (a period larger than the
     *     server holds for a stream, 4 MiB on PulseAudio and PipeWire, is RTAUDIO_INVALID_PARAMETER)
     * @throws RuntimeException for a {@code maxQueueSize} of 0 or a {@code frameCount} outside 1 to
     *     65536, before anything is opened
     */
    public abstract Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> openOutputStream(long deviceId, int sampleRate,
            int channels, JniAudioFormat format, int frameCount, int bufferSize, int minQueueSize, int maxQueueSize,
            int holdDelayMs);

    /** {@return true while a stream is open and started} */
    public abstract boolean isStreamRunning();

    /**
     * What the open stream holds between the application and the device at the moment of the
     * call, as the host API counts it. On PulseAudio (the server's timing, asked afresh, plus what
     * the stream's own thread holds): for playback, the frames handed to the server that the
     * device has not played yet; for capture, the frames the device has captured that the
     * listener has not been handed yet, negative on a monitor while it has sent what its sink has
     * still to play. Either moves over a period with the moment of the call: on average a block's
     * first frame is played half a period sooner after its callback than the playback figure
     * says, and is half a period older than the capture figure when its listener runs.
     *
     * @return the frames; 0 when the host API gives no figure, -1 with no stream open
     */
    public abstract long getStreamLatency();

    /**
     * Closes whichever stream is open (stopping it first); does nothing when none is open. On
     * PulseAudio it never waits for the server (stopped, dead or gone): what the server still
     * holds of a playback stream is dropped, not played out.
     */
    public abstract void closeStream();

    /**
     * Attaches a voice processor to the streams opened on this manager from now on (null detaches;
     * a stream already open keeps what it had). A playback stream hands the processor every block
     * the device is given; a capture stream runs it on every block before writing the buffer and
     * calling the listener. One processor serves one playback and one capture stream at a time, on
     * two managers; either stream may close first, and the processor may be closed while streams
     * use it (they then go on unprocessed). The manager keeps the processor reachable while it is
     * set.
     *
     * <p>A stream the processor cannot take is refused as its open begins, before anything is
     * opened, with a {@link RuntimeException}: a capture whose rate or channel count is not the
     * processor's, or a second stream of one direction while the first still uses the processor.
     * A playback stream of another rate or channel count is mixed and resampled to the processor's.
     *
     * @param processor the processor, or null
     * @throws IllegalStateException if {@code processor} has been closed
     * @throws IllegalArgumentException for a processor the library did not make
     */
    public abstract void setVoiceProcessor(JniVoiceProcessor processor);

    /**
     * Releases the native manager (its RtAudio object closes any stream still open); later calls
     * throw {@link IllegalStateException}.
     */
    @Override
    public abstract void close();

    /**
     * A manager on {@code type}. An API that the library was not built with falls back to one
     * that it was built with.
     *
     * @param type the host audio API
     * @return the manager
     */
    public static native JniAudioManager create(JniAudioApiType type);

    static final class CppProxy extends JniAudioManager {
        private final long nativeRef;
        private final NativeObjectManager.Handle handle;
        // Reachable while set, so that its cleaner does not close it under the streams.
        private volatile JniVoiceProcessor voiceProcessor;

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
        public ArrayList<JniAudioDevice> getDevices() {
            long ref = handle.acquireExclusive();
            try {
                return native_getDevices(ref);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> openOutputStream(long deviceId, int sampleRate,
                int channels, JniAudioFormat format, int frameCount, int bufferSize, int minQueueSize,
                int maxQueueSize, int holdDelayMs) {
            long ref = handle.acquireExclusive();
            try {
                return native_openOutputStream(ref, deviceId, sampleRate, channels, format, frameCount, bufferSize,
                        minQueueSize, maxQueueSize, holdDelayMs);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public JniAudioErrorWrapper openInputStream(long deviceId, int sampleRate, int channels,
                JniAudioFormat format, ByteBuffer buffer, int bufferSize, int frameCount,
                JniAudioInputListener listener) {
            long ref = handle.acquireExclusive();
            try {
                return native_openInputStream(ref, deviceId, sampleRate, channels, format, buffer, bufferSize,
                        frameCount, listener);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public boolean isStreamRunning() {
            long ref = handle.acquireExclusive();
            try {
                return native_isStreamRunning(ref);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public long getStreamLatency() {
            long ref = handle.acquireExclusive();
            try {
                return native_getStreamLatency(ref);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public void closeStream() {
            long ref = handle.acquireExclusive();
            try {
                native_closeStream(ref);
            } finally {
                handle.releaseExclusive(this);
            }
        }

        @Override
        public void setVoiceProcessor(JniVoiceProcessor processor) {
            if (processor != null && !(processor instanceof NativeObjectManager.HandleOwner)) {
                throw new IllegalArgumentException("not a processor the library made: " + processor.getClass().getName());
            }
            long ref = handle.acquireExclusive();
            try {
                if (processor == null) {
                    native_setVoiceProcessor(ref, 0);
                } else {
                    NativeObjectManager.Handle held = ((NativeObjectManager.HandleOwner) processor).nativeHandle();
                    long processorRef = held.acquire();
                    try {
                        native_setVoiceProcessor(ref, processorRef);
                    } finally {
                        held.release(processor);
                    }
                }
                voiceProcessor = processor;
            } finally {
                handle.releaseExclusive(this);
            }
        }

        private static native void nativeDestroy(long nativeRef);

        private static native void native_setVoiceProcessor(long nativeRef, long processor);

        private static native ArrayList<JniAudioDevice> native_getDevices(long nativeRef);

        private static native JniAudioErrorWrapper native_openInputStream(long nativeRef, long deviceId,
                int sampleRate, int channels, JniAudioFormat format, ByteBuffer buffer, int bufferSize,
                int frameCount, JniAudioInputListener listener);

        private static native Outcome<JniAudioOutputQueue, JniAudioErrorWrapper> native_openOutputStream(
                long nativeRef, long deviceId, int sampleRate, int channels, JniAudioFormat format, int frameCount,
                int bufferSize, int minQueueSize, int maxQueueSize, int holdDelayMs);

        private static native boolean native_isStreamRunning(long nativeRef);

        private static native long native_getStreamLatency(long nativeRef);

        private static native void native_closeStream(long nativeRef);
    }
}
