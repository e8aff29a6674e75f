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

    // Per-device registrations recorded for removal at destruction.
    size_t registrationCount();

    // For the host callbacks, whose client data is this object.
    const std::shared_ptr<AudioDeviceChangeListener>& listener() const { return _listener; }

private:
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        AudioObjectPropertyListenerProc proc;
        bool operator==(const Registration& o) const;
    };
    // Registers with the host and records the registration once; false if the host refused.
    bool addRegistration(const Registration& registration);

    std::shared_ptr<AudioDeviceChangeListener> _listener;
    std::optional<AudioObjectPropertyAddress> _list_change_address;
    // Every per-device registration, one record each, removed at destruction. Guarded by
    // _mutex, which is never held across a host call: listeners may run, and call back into
    // this object, while a registration is being made. _reserved slots are kept free in
    // _registrations for registrations in progress, so recording an accepted one cannot fail.
    std::vector<Registration> _registrations;
    size_t _reserved = 0;
    std::mutex _mutex;
};

}  // namespace lx_macos
