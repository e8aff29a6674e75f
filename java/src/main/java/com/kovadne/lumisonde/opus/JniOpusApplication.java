package com.kovadne.lumisonde.opus;

/** The coding mode an Opus encoder is tuned for. */
public enum JniOpusApplication {
    /** Speech: favours intelligibility (libopus OPUS_APPLICATION_VOIP). */
    VOIP,
    /** Music and mixed content: favours fidelity (OPUS_APPLICATION_AUDIO). */
    AUDIO,
    /** The lowest delay, no speech-only modes (OPUS_APPLICATION_RESTRICTED_LOWDELAY). */
    RESTRICTED_LOWDELAY,
}
