#include "platform/coreaudio/PropertyHub.hpp"

#include <algorithm>
#include <cstring>

namespace coreaudio_standin {

namespace {

bool isDeviceProperty(AudioObjectPropertySelector selector) {
    return selector == kAudioDevicePropertyNominalSampleRate || selector == kAudioDevicePropertyDeviceHasChanged;
}

bool isDeviceScope(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeGlobal || scope == kAudioObjectPropertyScopeInput ||
           scope == kAudioObjectPropertyScopeOutput;
}

}  // namespace

void PropertyHub::deviceSeen(const DeviceKey& key, const DeviceFormat& format, bool notifyListeners) {
    std::lock_guard lock(_mutex);
    auto it = _devices.find(key);
    if (it == _devices.end()) {
        _devices.emplace(key, Device{_next_id++, format});
        if (notifyListeners) notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        return;
    }
    const DeviceFormat before = it->second.format;
    const AudioObjectID id = it->second.id;
    if (before == format) return;  // a volume, mute or state change
    it->second.format = format;
    if (!notifyListeners) return;
    if (before.sampleRate != format.sampleRate) notify(id, kAudioDevicePropertyNominalSampleRate);
    if (before.channelMap != format.channelMap || before.activePort != format.activePort)
        notify(id, kAudioDevicePropertyDeviceHasChanged);
}

void PropertyHub::deviceListChanged() {
    std::lock_guard lock(_mutex);
    if (!_devices.empty()) notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

void PropertyHub::deviceRemoved(const DeviceKey& key) {
    std::lock_guard lock(_mutex);
    if (_devices.erase(key) == 0) return;
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

void PropertyHub::clearDevices() {
    std::lock_guard lock(_mutex);
    if (_devices.empty()) return;
    _devices.clear();
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

AudioObjectID PropertyHub::idOf(const DeviceKey& key) {
    std::lock_guard lock(_mutex);
    auto it = _devices.find(key);
    return it == _devices.end() ? kAudioObjectUnknown : it->second.id;
}

const PropertyHub::Device* PropertyHub::findById(AudioObjectID id) const {
    for (const auto& [key, device] : _devices)
        if (device.id == id) return &device;
    return nullptr;
}

OSStatus PropertyHub::checkAddress(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    if (address.mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
    if (object == kAudioObjectSystemObject) {
        return address.mSelector == kAudioHardwarePropertyDevices && address.mScope == kAudioObjectPropertyScopeGlobal
                   ? kAudioHardwareNoError
                   : kAudioHardwareUnknownPropertyError;
    }
    if (!findById(object)) return kAudioHardwareBadObjectError;
    return isDeviceProperty(address.mSelector) && isDeviceScope(address.mScope) ? kAudioHardwareNoError
                                                                               : kAudioHardwareUnknownPropertyError;
}

OSStatus PropertyHub::addListener(bool running, AudioObjectID object, const AudioObjectPropertyAddress* address,
                                  AudioObjectPropertyListenerProc proc, void* clientData) {
    if (!address || !proc) return kAudioHardwareIllegalOperationError;
    if (!running) return kAudioHardwareNotRunningError;
    std::lock_guard lock(_mutex);
    if (OSStatus status = checkAddress(object, *address)) return status;
    for (const Listener& l : _listeners) {
        // Adding the same listener twice keeps one registration, so it is called once per change.
        if (l.object == object && l.address.mSelector == address->mSelector && l.address.mScope == address->mScope &&
            l.address.mElement == address->mElement && l.proc == proc && l.clientData == clientData)
            return kAudioHardwareNoError;
    }
    _listeners.push_back(Listener{_next_serial++, object, *address, proc, clientData});
    return kAudioHardwareNoError;
}

// Needs no server: a listener must be removable after the server went away, since the
// system object's listeners outlive a reconnection. Waits for a running notification to end.
OSStatus PropertyHub::removeListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                     AudioObjectPropertyListenerProc proc, void* clientData) {
    if (!address || !proc) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(_mutex);
    auto it = std::find_if(_listeners.begin(), _listeners.end(), [&](const Listener& l) {
        return l.object == object && l.address.mSelector == address->mSelector && l.address.mScope == address->mScope &&
               l.address.mElement == address->mElement && l.proc == proc && l.clientData == clientData;
    });
    if (it == _listeners.end()) return kAudioHardwareIllegalOperationError;
    _listeners.erase(it);
    return kAudioHardwareNoError;
}

OSStatus PropertyHub::getPropertyDataSize(bool running, AudioObjectID object, const AudioObjectPropertyAddress* address,
                                          UInt32* outDataSize) {
    if (!address || !outDataSize) return kAudioHardwareIllegalOperationError;
    if (!running) return kAudioHardwareNotRunningError;
    std::lock_guard lock(_mutex);
    if (OSStatus status = checkAddress(object, *address)) return status;
    switch (address->mSelector) {
        case kAudioHardwarePropertyDevices: *outDataSize = UInt32(_devices.size() * sizeof(AudioObjectID)); break;
        case kAudioDevicePropertyNominalSampleRate: *outDataSize = sizeof(Float64); break;
        default: *outDataSize = sizeof(UInt32); break;
    }
    return kAudioHardwareNoError;
}

OSStatus PropertyHub::getPropertyData(bool running, AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      UInt32* ioDataSize, void* outData) {
    if (!address || !ioDataSize || (!outData && *ioDataSize > 0)) return kAudioHardwareIllegalOperationError;
    if (!running) return kAudioHardwareNotRunningError;
    std::lock_guard lock(_mutex);
    if (OSStatus status = checkAddress(object, *address)) return status;
    if (address->mSelector == kAudioHardwarePropertyDevices) {
        std::vector<AudioObjectID> ids;
        for (const auto& [key, device] : _devices) ids.push_back(device.id);
        std::sort(ids.begin(), ids.end());
        // Like CoreAudio: as many ids as fit, and the size actually written.
        const size_t n = std::min<size_t>(*ioDataSize / sizeof(AudioObjectID), ids.size());
        if (n > 0) std::memcpy(outData, ids.data(), n * sizeof(AudioObjectID));
        *ioDataSize = UInt32(n * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    }
    if (address->mSelector == kAudioDevicePropertyNominalSampleRate) {
        if (*ioDataSize < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
        const Float64 rate = findById(object)->format.sampleRate;
        std::memcpy(outData, &rate, sizeof rate);
        *ioDataSize = sizeof rate;
        return kAudioHardwareNoError;
    }
    if (*ioDataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    const UInt32 zero = 0;
    std::memcpy(outData, &zero, sizeof zero);
    *ioDataSize = sizeof zero;
    return kAudioHardwareNoError;
}

// Called with _mutex held. A listener may add or remove listeners (itself included) while it
// runs, so we walk a snapshot and skip entries removed since it was taken.
void PropertyHub::notify(AudioObjectID object, AudioObjectPropertySelector selector) {
    std::vector<Listener> snapshot;
    for (const Listener& l : _listeners)
        if (l.object == object && l.address.mSelector == selector) snapshot.push_back(l);
    for (const Listener& l : snapshot) {
        const bool stillRegistered = std::any_of(_listeners.begin(), _listeners.end(),
                                                 [&](const Listener& r) { return r.serial == l.serial; });
        if (!stillRegistered) continue;
        const AudioObjectPropertyAddress changed = l.address;
        l.proc(object, 1, &changed, l.clientData);
    }
}

}  // namespace coreaudio_standin
