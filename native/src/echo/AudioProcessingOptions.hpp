#pragma once

namespace webrtc {
class AudioProcessing;
}

namespace lx_echo {

// A new audio processing module with the echo canceller's extended filter and delay-agnostic
// mode set; null if it cannot be made.
webrtc::AudioProcessing* createAudioProcessing();

// Sets the delay-agnostic mode on or off (the extended filter stays on).
void setDelayAgnostic(webrtc::AudioProcessing* apm, bool enabled);

}  // namespace lx_echo
