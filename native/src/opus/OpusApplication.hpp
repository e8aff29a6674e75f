#pragma once

namespace lx_opus {

// The coding mode libopus is tuned for; values are the Java ordinals.
enum class OpusApplication : int {
    VOIP = 0,                 // OPUS_APPLICATION_VOIP (2048)
    AUDIO = 1,                // OPUS_APPLICATION_AUDIO (2049)
    RESTRICTED_LOWDELAY = 2,  // OPUS_APPLICATION_RESTRICTED_LOWDELAY (2051)
};

}  // namespace lx_opus
