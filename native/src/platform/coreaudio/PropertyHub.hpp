// The object model behind the CoreAudio calls: the device table and the listener registry.
// It knows nothing of PulseAudio; the server connection feeds it what it sees, and it tells
// the listeners what changed. One instance serves the process (PulseConnection.cpp); tests
// make their own.
#pragma once

#include "platform/coreaudio/CoreAudio.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace coreaudio_standin {

// A sink and a source may share a server index, so the kind is part of the key.
struct DeviceKey {
    enum class Kind { Sink, Source } kind;
    std::uint32_t index;
    auto operator<=>(const DeviceKey&) const = default;
};

// What a device's properties are made of. Volume, mute and state are deliberately absent.
struct DeviceFormat {
    std::uint32_t sampleRate = 0;
    std::vector<int> channelMap;  // one channel position per channel
    std::string activePort;       // empty when the device has no ports
    bool operator==(const DeviceFormat&) const = default;
};

// Listeners are called with no lock of the hub held: they may call back in, or hand work to
// another thread and wait for it while that thread calls in.
class PropertyHub {
public:
    // --- fed by the server connection, on its thread (never with a lock held) --------------
    // A device was listed or reported changed. A new device gets the next id and the device
    // list changes (listeners hear of it if `notify`); a known one is compared with what we
    // had: a new rate changes its nominal sample rate, a new channel count, map or port its
    // device-changed property.
    void deviceSeen(const DeviceKey& key, const DeviceFormat& format, bool notify = true);
    // A connection starts listing the server's devices (quietly, with notify = false).
    void listingStarted();
    // Its listing ended: devices it did not see are gone. Tells the device list's listeners if
    // `notify` and the listing found devices or dropped some.
    void listingFinished(bool notify);
    // After a quiet listing: tells the device list's listeners, if the listing found devices.
    void deviceListChanged();
    void deviceRemoved(const DeviceKey& key);
    // The server went away: every device is gone (the list changes if it was not empty).
    void clearDevices();
    // The connection went away, whether or not its listing had finished: nothing it listed
    // stays. Listeners hear of it only if they could have seen the devices (`notify`).
    void connectionEnded(bool notify);

    // Registrations now held; the connection keeps reconnecting only while there are some.
    size_t listenerCount();

    // --- the CoreAudio calls; `running` says whether the server connection is up ----------
    OSStatus addListener(bool running, AudioObjectID object, const AudioObjectPropertyAddress* address,
                         AudioObjectPropertyListenerProc proc, void* clientData);
    // Once removeListener has returned, that listener is not running and is never called again,
    // unless the removal came from inside that very listener (which then simply returns).
    OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                            AudioObjectPropertyListenerProc proc, void* clientData);
    OSStatus getPropertyDataSize(bool running, AudioObjectID object, const AudioObjectPropertyAddress* address,
                                 UInt32* outDataSize);
    OSStatus getPropertyData(bool running, AudioObjectID object, const AudioObjectPropertyAddress* address,
                             UInt32* ioDataSize, void* outData);

    // The id the device got, or kAudioObjectUnknown.
    AudioObjectID idOf(const DeviceKey& key);

private:
    struct Device {
        AudioObjectID id;
        DeviceFormat format;
    };
    struct Listener {
        std::uint64_t serial;  // tells a re-added listener from the one a snapshot saw
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        AudioObjectPropertyListenerProc proc;
        void* clientData;
    };

    struct Change {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
    };

    OSStatus checkAddress(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    const Device* findById(AudioObjectID id) const;
    bool registered(std::uint64_t serial) const;
    void clearLocked(std::vector<Change>& changes, bool notify);
    // Called without _mutex: calls each listener of the changes once, from a snapshot.
    void notify(const std::vector<Change>& changes);

    std::mutex _mutex;
    std::condition_variable _call_ended;  // a listener call returned
    std::map<DeviceKey, Device> _devices;
    std::set<DeviceKey> _listed;  // seen by the running listing
    std::vector<Listener> _listeners;
    std::map<std::uint64_t, int> _in_call;  // serial -> calls running now
    AudioObjectID _next_id = 2;  // 1 is the system object
    std::uint64_t _next_serial = 1;
};

// The hub behind the process's CoreAudio calls (PulseConnection.cpp). Tests feed it changes
// a test server cannot make, such as a new sample rate of a null sink.
PropertyHub& processHub();

}  // namespace coreaudio_standin
