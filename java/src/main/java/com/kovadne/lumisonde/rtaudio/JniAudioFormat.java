package com.kovadne.lumisonde.rtaudio;

/** A stream's sample format, interleaved, in the platform's byte order. */
public enum JniAudioFormat {
    SINT8,
    SINT16,
    SINT24,
    SINT32,
    FLOAT32,
    FLOAT64,
}
