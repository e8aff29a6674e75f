// The application's listener of a capture stream.
#pragma once

namespace lx_rtaudio {

// Implemented in Java. Called on the host's capture thread, once per captured block, right
// after the block was written to the start of the stream's shared buffer; the buffer may be
// read only until the call returns.
class AudioInputListener {
public:
    virtual ~AudioInputListener() = default;
    virtual void onInputAvailable() = 0;
};

}  // namespace lx_rtaudio
