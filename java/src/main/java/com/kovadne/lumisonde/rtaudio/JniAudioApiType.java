package com.kovadne.lumisonde.rtaudio;

/** The host audio API a manager uses; the ordinal is RtAudio 6's API number. */
public enum JniAudioApiType {
    /** The first API that the library was built with and that finds devices. */
    UNSPECIFIED,
    /** macOS CoreAudio. */
    MACOSX_CORE,
    /** Linux ALSA. */
    LINUX_ALSA,
    /** The JACK server. */
    UNIX_JACK,
    /** The PulseAudio server. */
    LINUX_PULSE,
    /** Linux OSS. */
    LINUX_OSS,
    /** Windows ASIO. */
    WINDOWS_ASIO,
    /** Windows WASAPI. */
    WINDOWS_WASAPI,
    /** Windows DirectSound. */
    WINDOWS_DS,
    /** RtAudio's dummy API, without devices. */
    RTAUDIO_DUMMY,
}
