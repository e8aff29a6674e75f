package com.kovadne.lumisonde.rtaudio;

/** Failures of the library itself, which RtAudio does not report. */
public enum JniAudioError {
    /** The caller's JNI environment gave no virtual machine. */
    JVM_UNAVAILABLE,
    /** RtAudio reported success but no stream was open afterwards. */
    STREAM_NOT_OPEN,
}
