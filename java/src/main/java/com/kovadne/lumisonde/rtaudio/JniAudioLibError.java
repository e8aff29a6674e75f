package com.kovadne.lumisonde.rtaudio;

import java.util.Objects;

/** A failed RtAudio call. */
public final class JniAudioLibError {
    final String message;
    final String errorCode;
    final String errorText;

    /**
     * @param message the step that failed
     * @param errorCode the name of RtAudio's error code
     * @param errorText RtAudio's own text of the error
     */
    public JniAudioLibError(String message, String errorCode, String errorText) {
        this.message = message;
        this.errorCode = errorCode;
        this.errorText = errorText;
    }

    /** {@return the step that failed, e.g. "Opening the output stream failed"} */
    public String getMessage() {
        return message;
    }

    /** {@return the name of RtAudio's error code, e.g. "RTAUDIO_INVALID_USE"} */
    public String getErrorCode() {
        return errorCode;
    }

    /** {@return RtAudio's own text of the error} */
    public String getErrorText() {
        return errorText;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof JniAudioLibError)) return false;
        JniAudioLibError other = (JniAudioLibError) o;
        return Objects.equals(message, other.message) && Objects.equals(errorCode, other.errorCode)
                && Objects.equals(errorText, other.errorText);
    }

    @Override
    public int hashCode() {
        return Objects.hash(message, errorCode, errorText);
    }

    @Override
    public String toString() {
        return "JniAudioLibError{message=" + message + ", errorCode=" + errorCode + ", errorText=" + errorText + "}";
    }
}
