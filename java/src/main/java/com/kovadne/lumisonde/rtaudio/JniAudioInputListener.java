package com.kovadne.lumisonde.rtaudio;

/**
 * Told when a block of captured audio is in the capture stream's buffer (see
 * {@link JniAudioManager#openInputStream}).
 *
 * <p>Called once per capture callback, on the host audio system's capture thread (a real-time
 * thread that the library attaches to the JVM as a daemon thread, the same thread for every
 * call of one stream), right after {@code bufferSize} fresh bytes were written to the start of
 * the buffer. Read the buffer inside this call: the next callback overwrites it. Keep the call
 * short: the next block waits for it.
 *
 * <p>An exception thrown here is caught and dropped; the stream goes on and the next block
 * comes as usual. The first one of a stream writes a line to standard error; catch what you
 * need to see.
 */
public interface JniAudioInputListener {
    void onInputAvailable();
}
