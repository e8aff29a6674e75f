// Notifications when the host's set of audio devices changes, or a device's nominal sample
// rate or (input side) configuration changes.
#pragma once

#include <memory>

namespace lx_macos {

// Implemented in Java. Both calls arrive on the host's property-notification thread.
class AudioDeviceChangeListener {
public:
    virtual ~AudioDeviceChangeListener() = default;
    virtual void onListChanged() = 0;
    virtual void onFormatsChanged() = 0;
};

class MacosAudioDevices {
public:
    virtual ~MacosAudioDevices() = default;
    // Registers nothing yet. Throws std::invalid_argument for a null listener.
    static std::shared_ptr<MacosAudioDevices> create(const std::shared_ptr<AudioDeviceChangeListener>& listener);

    // Failures of both are only logged.
    virtual void listenToAudioDeviceListChanges() = 0;
    // Watches the devices present now; call again to include devices that appeared since.
    virtual void listenToAudioDeviceFormatChanges() = 0;
};

}  // namespace lx_macos
