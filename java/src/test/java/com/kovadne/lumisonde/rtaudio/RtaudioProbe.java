package com.kovadne.lumisonde.rtaudio;

import com.kovadne.lumisonde.NativeLibrary;

/** Natives of the test-only library that carry the audio records and enums across the bridge. */
final class RtaudioProbe {
    static {
        NativeLibrary.load();
        String path = System.getProperty("pellucast.testlib");
        if (path == null) {
            throw new IllegalStateException("-Dpellucast.testlib is not set: run the tests with scripts/test");
        }
        System.load(path);
    }

    private RtaudioProbe() {}

    /** 0: a failed RtAudio call; 1 + ordinal: that {@link JniAudioError}. */
    static native JniAudioErrorWrapper errorWrapper(int kind);

    static native long rtAudioFormat(JniAudioFormat format);
}
