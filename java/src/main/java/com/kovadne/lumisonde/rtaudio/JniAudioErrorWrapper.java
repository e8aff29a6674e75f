package com.kovadne.lumisonde.rtaudio;

import java.util.Objects;

/** Why opening a stream failed: exactly one of {@link #getLib()} and {@link #getNonLib()} is set. */
public final class JniAudioErrorWrapper {
    final JniAudioLibError lib;
    final JniAudioError nonLib;

    /**
     * @param lib the failed RtAudio call, or null
     * @param nonLib the library's own failure, or null
     */
    public JniAudioErrorWrapper(JniAudioLibError lib, JniAudioError nonLib) {
        this.lib = lib;
        this.nonLib = nonLib;
    }

    /** {@return the failed RtAudio call, or null} */
    public JniAudioLibError getLib() {
        return lib;
    }

    /** {@return the library's own failure, or null} */
    public JniAudioError getNonLib() {
        return nonLib;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof JniAudioErrorWrapper)) return false;
        JniAudioErrorWrapper other = (JniAudioErrorWrapper) o;
        return Objects.equals(lib, other.lib) && nonLib == other.nonLib;
    }

    @Override
    public int hashCode() {
        return Objects.hash(lib, nonLib);
    }

    @Override
    public String toString() {
        return "JniAudioErrorWrapper{lib=" + lib + ", nonLib=" + nonLib + "}";
    }
}
