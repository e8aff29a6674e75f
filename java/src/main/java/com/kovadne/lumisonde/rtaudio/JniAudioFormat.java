package com.kovadne.lumisonde.rtaudio;

/** A stream's sample format, interleaved, in the platform's byte order. */
public enum JniAudioFormat {
    /** Signed 8-bit integers. */
    SINT8,
    /** Signed 16-bit integers. */
    SINT16,
    /** Signed 24-bit integers, packed in 3 bytes. */
    SINT24,
    /** Signed 32-bit integers. */
    SINT32,
    /** 32-bit floats, full scale ±1. */
    FLOAT32,
    /** 64-bit floats, full scale ±1. */
    FLOAT64,
}
