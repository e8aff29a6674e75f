package com.kovadne.lumisonde.rtaudio;

/** The host audio API a manager uses; the ordinal is RtAudio 6's API number. */
public enum JniAudioApiType {
    UNSPECIFIED,
    MACOSX_CORE,
    LINUX_ALSA,
    UNIX_JACK,
    LINUX_PULSE,
    LINUX_OSS,
    WINDOWS_ASIO,
    WINDOWS_WASAPI,
    WINDOWS_DS,
    RTAUDIO_DUMMY,
}
