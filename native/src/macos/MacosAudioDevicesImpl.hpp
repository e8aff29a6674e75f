#pragma once

#include "macos/MacosAudioDevices.hpp"

#if defined(__APPLE__)
#include <CoreAudio/CoreAudio.h>
#else
#include "platform/coreaudio/CoreAudio.hpp"
#endif

#include <mutex>
#include <optional>
#include <vector>

namespace lx_macos {

class MacosAudioDevicesImpl final : public MacosAudioDevices {
public:
    explicit MacosAudioDevicesImpl(std::shared_ptr<AudioDeviceChangeListener> listener);
    // Removes every registration this object made before the listener is released, so the
    // host never calls into a released listener.
    ~MacosAudioDevicesImpl() override;

    void listenToAudioDeviceListChanges() override;
    void listenToAudioDeviceFormatChanges() override;

    // The ids of all current devices; empty on failure.
    std::vector<AudioObjectID> getDeviceIds();

private:
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        AudioObjectPropertyListenerProc proc;
    };
    void record(const Registration& registration);

    std::shared_ptr<AudioDeviceChangeListener> _listener;
    std::optional<AudioObjectPropertyAddress> _list_change_address;
    // Every other accepted registration (per-device ones, repeated list ones), removed at
    // destruction. Guarded by _mutex, which is never held across a host call: listeners may
    // run, and call back into this object, while a registration is being made.
    std::vector<Registration> _registrations;
    std::mutex _mutex;
};

}  // namespace lx_macos
