#include "macos/MacosAudioDevicesImpl.hpp"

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

// Runs on the host's property-notification thread. Whatever the listener throws (a Java
// exception arrives as a native one) stays here: it must not unwind into the host. Only the
// operation is named, never the exception's text, which is the application's business.
template <class Call>
void notifyListener(void* clientData, const char* operation, Call call) {
    try {
        call(*static_cast<AudioDeviceChangeListener*>(clientData));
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

MacosAudioDevicesImpl::~MacosAudioDevicesImpl() {
    // Nobody else holds the object any more, so no lock. Removal failures are ignored: a
    // registration the host no longer has cannot call us either.
    if (_list_change_address) {
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &*_list_change_address,
                                          audioDeviceListChangedCallback, _listener.get());
    }
    for (const Registration& r : _registrations)
        AudioObjectRemovePropertyListener(r.object, &r.address, r.proc, _listener.get());
    // _listener is released after this body, when nothing can reach it any more.
}

void MacosAudioDevicesImpl::record(const Registration& registration) {
    std::lock_guard lock(_mutex);
    _registrations.push_back(registration);
}

void MacosAudioDevicesImpl::listenToAudioDeviceListChanges() {
    const AudioObjectPropertyAddress address = kDeviceListAddress;
    OSStatus status = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, audioDeviceListChangedCallback,
                                                     _listener.get());
    if (status != 0) {
        std::cerr << "Failed to set the audio list change callback" << std::endl;
        return;
    }
    std::lock_guard lock(_mutex);
    if (!_list_change_address)
        _list_change_address = address;
    else
        _registrations.push_back({kAudioObjectSystemObject, address, audioDeviceListChangedCallback});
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
            if (AudioObjectAddPropertyListener(id, &w.address, audioDeviceFormatChangedCallback, _listener.get()) != 0)
                printf("Failed to set %s\n", w.name);
            else
                record({id, w.address, audioDeviceFormatChangedCallback});
        }
    }
}

}  // namespace lx_macos
