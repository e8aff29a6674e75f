// The audio processing module reads its options from a map keyed by the address of a static
// variable per option type (webrtc::Config::identifier<T>). The library defines those variables
// as unique symbols; a copy of our own with hidden visibility would be another address, and the
// module would silently ignore the options. This file is compiled with default visibility and its
// copies are exported (exports.map), so the dynamic linker makes them one with the library's.
#include "echo/AudioProcessingOptions.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace lx_echo {

webrtc::AudioProcessing* createAudioProcessing() {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    return webrtc::AudioProcessing::Create(config);
}

void setDelayAgnostic(webrtc::AudioProcessing* apm, bool enabled) {
    // The module reads every option from the one config it is given: the filter's too.
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(enabled));
    apm->SetExtraOptions(config);
}

}  // namespace lx_echo
