#include "macos/MacosAudioDevicesImpl.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace lx_macos {

namespace {

constexpr AudioObjectPropertyAddress kDeviceListAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                        kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kSampleRateAddress{kAudioDevicePropertyNominalSampleRate,
                                                        kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDeviceChangedAddress{kAudioDevicePropertyDeviceHasChanged,
                                                           kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};

// Runs on the host's property-notification thread. The client data is the object that made
// the registration, alive for the call: its destructor removes the registration first, and
// the host's removal waits for a running call. The object may still be destroyed from inside
// the listener (its last owner dropped there), so the listener is held for the call.
// Whatever the listener throws (a Java exception arrives as a native one) stays here: it must
// not unwind into the host. Only the operation is named, never the exception's text, which is
// the application's business.
template <class Call>
void notifyListener(void* clientData, const char* operation, Call call) {
    const std::shared_ptr<AudioDeviceChangeListener> listener =
        static_cast<const MacosAudioDevicesImpl*>(clientData)->listener();
    try {
        call(*listener);
    } catch (...) {
        std::cerr << "AudioDeviceChangeListener." << operation << " threw an exception; notification dropped"
                  << std::endl;
    }
}

OSStatus audioDeviceListChangedCallback(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* clientData) {
    notifyListener(clientData, "onListChanged", [](AudioDeviceChangeListener& l) { l.onListChanged(); });
    return 0;
}

OSStatus audioDeviceFormatChangedCallback(AudioObjectID objectId, UInt32, const AudioObjectPropertyAddress*,
                                          void* clientData) {
    printf("ID %u changed\n", unsigned(objectId));
    notifyListener(clientData, "onFormatsChanged", [](AudioDeviceChangeListener& l) { l.onFormatsChanged(); });
    return 0;
}

}  // namespace

std::shared_ptr<MacosAudioDevices> MacosAudioDevices::create(const std::shared_ptr<AudioDeviceChangeListener>& listener) {
    // Every registration passes the listener to the host as client data: none may be null.
    if (!listener) throw std::invalid_argument("MacosAudioDevices.create: the listener must not be null");
    return std::make_shared<MacosAudioDevicesImpl>(listener);
}

MacosAudioDevicesImpl::MacosAudioDevicesImpl(std::shared_ptr<AudioDeviceChangeListener> listener)
    : _listener(std::move(listener)) {}

// Registrations carry this object, not the listener, as client data: two objects on one
// listener then hold two registrations, and destroying one leaves the other's in place.
MacosAudioDevicesImpl::~MacosAudioDevicesImpl() {
    // Nobody else holds the object any more, so no lock. Removal failures are ignored: a
    // registration the host no longer has cannot call us either.
    if (_list_change_address) {
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &*_list_change_address,
                                          audioDeviceListChangedCallback, this);
    }
    for (const Registration& r : _registrations) AudioObjectRemovePropertyListener(r.object, &r.address, r.proc, this);
    // _listener is released after this body, when nothing can reach it any more.
}

bool MacosAudioDevicesImpl::Registration::operator==(const Registration& o) const {
    return object == o.object && address.mSelector == o.address.mSelector && address.mScope == o.address.mScope &&
           address.mElement == o.address.mElement && proc == o.proc;
}

bool MacosAudioDevicesImpl::addRegistration(const Registration& registration) {
    {
        std::lock_guard lock(_mutex);
        _registrations.reserve(_registrations.size() + _reserved + 1);  // may throw: nothing registered yet
        ++_reserved;
    }
    const OSStatus status = AudioObjectAddPropertyListener(registration.object, &registration.address,
                                                           registration.proc, this);
    std::lock_guard lock(_mutex);
    --_reserved;
    if (status != 0) return false;
    // The host keeps one registration for a repeated one; so do we.
    if (std::find(_registrations.begin(), _registrations.end(), registration) == _registrations.end())
        _registrations.push_back(registration);  // within the reserved capacity: cannot throw
    return true;
}

size_t MacosAudioDevicesImpl::registrationCount() {
    std::lock_guard lock(_mutex);
    return _registrations.size();
}

void MacosAudioDevicesImpl::listenToAudioDeviceListChanges() {
    const AudioObjectPropertyAddress address = kDeviceListAddress;
    // A repeated call makes the same registration again, which the host keeps once.
    OSStatus status =
        AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, audioDeviceListChangedCallback, this);
    if (status != 0) {
        std::cerr << "Failed to set the audio list change callback" << std::endl;
        return;
    }
    std::lock_guard lock(_mutex);
    if (!_list_change_address) _list_change_address = address;
}

std::vector<AudioObjectID> MacosAudioDevicesImpl::getDeviceIds() {
    const AudioObjectPropertyAddress address = kDeviceListAddress;
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0) {
        std::cerr << "Failed to get the number of audio devices" << std::endl;
        return {};
    }
    printf("deviceCount: %lu, propSize: %d, sizeof: %ld\n", static_cast<unsigned long>(size / sizeof(AudioObjectID)),
           static_cast<int>(size), static_cast<long>(sizeof(AudioObjectID)));
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != 0) {
        std::cerr << "Failed to get the audio device ids" << std::endl;
        return {};
    }
    // A device that went between the two queries leaves fewer ids than we made room for:
    // the rest are not devices.
    ids.resize(std::min<size_t>(ids.size(), size / sizeof(AudioObjectID)));
    return ids;
}

void MacosAudioDevicesImpl::listenToAudioDeviceFormatChanges() {
    struct Watched {
        const AudioObjectPropertyAddress& address;
        const char* name;
    };
    const Watched watched[] = {{kSampleRateAddress, "sampleRateProperty"}, {kDeviceChangedAddress, "channel_property"}};
    for (AudioObjectID id : getDeviceIds()) {
        printf("ID: %d\n", static_cast<int>(id));
        for (const Watched& w : watched) {
            if (!addRegistration({id, w.address, audioDeviceFormatChangedCallback})) printf("Failed to set %s\n", w.name);
        }
    }
}

}  // namespace lx_macos
