/*
 * Keeps a table of audio devices and a list of property listeners, and answers CoreAudio-style
 * queries from them. Mutating calls update the table under _mutex, collect the resulting changes
 * in a local vector, and hand it to notify once the lock is released. A full listing is bracketed
 * by listingStarted and listingFinished, with deviceSeen in between marking what survives.
 * Listener calls run unlocked but are counted per serial, which lets removeListener wait for those
 * in progress. Property reads check the address and copy the value under one lock, so the device
 * cannot vanish between the two.
 */
#include "platform/coreaudio/PropertyHub.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace coreaudio_standin {

namespace {

bool isDeviceProperty(AudioObjectPropertySelector selector) {
    return selector == kAudioDevicePropertyNominalSampleRate || selector == kAudioDevicePropertyDeviceHasChanged;
}

// Scope is checked but does not alter the answer: a device gives the same rate for global, input
// and output.
bool isDeviceScope(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeGlobal || scope == kAudioObjectPropertyScopeInput ||
           scope == kAudioObjectPropertyScopeOutput;
}

// Serials of the listener calls running on this thread, innermost last.
thread_local std::vector<std::uint64_t> t_running;

}  // namespace

void PropertyHub::deviceSeen(const DeviceKey& key, const DeviceFormat& format, bool notifyListeners) {
    // Filled under the lock, delivered after the inner block ends: notify locks _mutex itself, and
    // a std::mutex cannot be locked twice by one thread.
    std::vector<Change> changes;
    {
        std::lock_guard lock(_mutex);
        // Marked even when nothing about the device changed, since listingFinished erases every
        // device whose key is not in this set.
        _listed.insert(key);
        auto it = _devices.find(key);
        if (it == _devices.end()) {
            // Ids only count up and are not reset when the table is cleared, so a device that goes
            // and comes back gets a new id and an old id does not come to mean another device.
            _devices.emplace(key, Device{_next_id++, format});
            if (notifyListeners) changes.push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDevices});
        } else if (it->second.format != format) {  // else a volume, mute or state change
            // A copy, not a reference: the stored format is overwritten two lines below, and the
            // comparisons after it need the old values.
            const DeviceFormat before = it->second.format;
            const AudioObjectID id = it->second.id;
            it->second.format = format;
            // The two tests are independent. Going from 44100 to 48000 together with a new port
            // queues two changes, the rate first; with notifyListeners false the new format is
            // stored silently.
            if (notifyListeners && before.sampleRate != format.sampleRate)
                changes.push_back({id, kAudioDevicePropertyNominalSampleRate});
            if (notifyListeners && (before.channelMap != format.channelMap || before.activePort != format.activePort))
                changes.push_back({id, kAudioDevicePropertyDeviceHasChanged});
        }
    }
    notify(changes);
}

void PropertyHub::listingStarted() {
    std::lock_guard lock(_mutex);
    _listed.clear();
}

// Drops the devices not marked since listingStarted. A table that was empty and stays empty
// reports nothing; one that lost its last device still does, through dropped.
void PropertyHub::listingFinished(bool notifyListeners) {
    std::vector<Change> changes;
    {
        std::lock_guard lock(_mutex);
        bool dropped = false;
        for (auto it = _devices.begin(); it != _devices.end();) {
            if (_listed.count(it->first)) {
                ++it;
            } else {
                // erase returns the next iterator; advancing the erased one would be undefined.
                it = _devices.erase(it);
                dropped = true;
            }
        }
        if (notifyListeners && (dropped || !_devices.empty()))
            changes.push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDevices});
    }
    notify(changes);
}

void PropertyHub::deviceListChanged() {
    std::vector<Change> changes;
    {
        std::lock_guard lock(_mutex);
        if (!_devices.empty()) changes.push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDevices});
    }
    notify(changes);
}

void PropertyHub::deviceRemoved(const DeviceKey& key) {
    std::vector<Change> changes;
    {
        std::lock_guard lock(_mutex);
        _listed.erase(key);
        // A key that is not in the table yields no change, so a repeated removal stays silent.
        if (_devices.erase(key) > 0) changes.push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDevices});
    }
    notify(changes);
}

// The caller holds _mutex and passes changes on to notify after releasing it. The marks are
// cleared even when the table is already empty, so none carry over into a later listing.
void PropertyHub::clearLocked(std::vector<Change>& changes, bool notifyListeners) {
    _listed.clear();
    if (_devices.empty()) return;
    _devices.clear();
    if (notifyListeners) changes.push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDevices});
}

void PropertyHub::clearDevices() {
    std::vector<Change> changes;
    {
        std::lock_guard lock(_mutex);
        clearLocked(changes, true);
    }
    notify(changes);
}

void PropertyHub::connectionEnded(bool notifyListeners) {
    std::vector<Change> changes;
    {
        std::lock_guard lock(_mutex);
        clearLocked(changes, notifyListeners);
    }
    notify(changes);
}

size_t PropertyHub::listenerCount() {
    std::lock_guard lock(_mutex);
    return _listeners.size();
}

AudioObjectID PropertyHub::idOf(const DeviceKey& key) {
    std::lock_guard lock(_mutex);
    auto it = _devices.find(key);
    return it == _devices.end() ? kAudioObjectUnknown : it->second.id;
}

// Linear, because the map is ordered by key and not by id. Call with _mutex held; the pointer is
// good only until the lock is released, as the entry may then be erased.
const PropertyHub::Device* PropertyHub::findById(AudioObjectID id) const {
    for (const auto& [key, device] : _devices)
        if (device.id == id) return &device;
    return nullptr;
}

// Needs _mutex held. The element is tested first, so a wrong element on an unknown object reports
// an unknown property, not a bad object. Zero means the address is valid, which lets callers write
// `if (status)`.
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
    try {
        _listeners.push_back(Listener{_next_serial, object, *address, proc, clientData});
    } catch (const std::bad_alloc&) {
        return kAudioHardwareUnspecifiedError;  // a C call: nothing may unwind through it
    }
    // Advanced only after the push succeeded, so every stored registration has its own serial.
    ++_next_serial;
    return kAudioHardwareNoError;
}

// Needs no server: a listener must be removable after the server went away, since the
// system object's listeners outlive a reconnection. Waits for running calls of that listener
// to end, except one running on this very thread (a listener removing itself).
OSStatus PropertyHub::removeListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                     AudioObjectPropertyListenerProc proc, void* clientData) {
    if (!address || !proc) return kAudioHardwareIllegalOperationError;
    std::unique_lock lock(_mutex);
    auto it = std::find_if(_listeners.begin(), _listeners.end(), [&](const Listener& l) {
        return l.object == object && l.address.mSelector == address->mSelector && l.address.mScope == address->mScope &&
               l.address.mElement == address->mElement && l.proc == proc && l.clientData == clientData;
    });
    if (it == _listeners.end()) return kAudioHardwareIllegalOperationError;
    const std::uint64_t serial = it->serial;
    // Erased before waiting: from here notify's registered check fails for this serial, so no new
    // call can begin and the count can only fall.
    _listeners.erase(it);
    // Calls of this listener further up this thread's own stack cannot end while we wait. If it
    // removes itself during its only call, the count is 1 and mine is 1, so the wait ends at once;
    // with a second call on another thread the count is 2, and we wait until it drops to 1.
    const int mine = int(std::count(t_running.begin(), t_running.end(), serial));
    _call_ended.wait(lock, [&] {
        auto calls = _in_call.find(serial);
        return calls == _in_call.end() || calls->second <= mine;
    });
    return kAudioHardwareNoError;
}

OSStatus PropertyHub::getPropertyDataSize(bool running, AudioObjectID object, const AudioObjectPropertyAddress* address,
                                          UInt32* outDataSize) {
    if (!address || !outDataSize) return kAudioHardwareIllegalOperationError;
    if (!running) return kAudioHardwareNotRunningError;
    std::lock_guard lock(_mutex);
    if (OSStatus status = checkAddress(object, *address)) return status;
    switch (address->mSelector) {
        // Zero when there are no devices. The list may grow or shrink before the caller fetches
        // it, which getPropertyData copes with by reporting what it wrote.
        case kAudioHardwarePropertyDevices: *outDataSize = UInt32(_devices.size() * sizeof(AudioObjectID)); break;
        case kAudioDevicePropertyNominalSampleRate: *outDataSize = sizeof(Float64); break;
        default: *outDataSize = sizeof(UInt32); break;
    }
    return kAudioHardwareNoError;
}

OSStatus PropertyHub::getPropertyData(bool running, AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      UInt32* ioDataSize, void* outData) {
    // A null outData is accepted only with a size of 0. For the device list that succeeds and
    // writes nothing; the other properties then fail on size.
    if (!address || !ioDataSize || (!outData && *ioDataSize > 0)) return kAudioHardwareIllegalOperationError;
    if (!running) return kAudioHardwareNotRunningError;
    std::lock_guard lock(_mutex);
    if (OSStatus status = checkAddress(object, *address)) return status;
    if (address->mSelector == kAudioHardwarePropertyDevices) {
        std::vector<AudioObjectID> ids;
        for (const auto& [key, device] : _devices) ids.push_back(device.id);
        // Map order is sinks before sources, by index; sorting by id gives the order in which the
        // devices were first seen.
        std::sort(ids.begin(), ids.end());
        // Like CoreAudio: as many ids as fit, and the size actually written.
        const size_t n = std::min<size_t>(*ioDataSize / sizeof(AudioObjectID), ids.size());
        if (n > 0) std::memcpy(outData, ids.data(), n * sizeof(AudioObjectID));
        *ioDataSize = UInt32(n * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    }
    if (address->mSelector == kAudioDevicePropertyNominalSampleRate) {
        if (*ioDataSize < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
        // Not null: checkAddress found this object under the same lock. The integer rate is
        // widened to the Float64 that the size query promised.
        const Float64 rate = findById(object)->format.sampleRate;
        std::memcpy(outData, &rate, sizeof rate);
        *ioDataSize = sizeof rate;
        return kAudioHardwareNoError;
    }
    if (*ioDataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    // Device-changed is the one selector left here. It carries no state, so a read gives 0; the
    // notification itself is the information.
    const UInt32 zero = 0;
    std::memcpy(outData, &zero, sizeof zero);
    *ioDataSize = sizeof zero;
    return kAudioHardwareNoError;
}

// Call with _mutex held.
bool PropertyHub::registered(std::uint64_t serial) const {
    return std::any_of(_listeners.begin(), _listeners.end(), [&](const Listener& r) { return r.serial == serial; });
}

// A listener may add or remove listeners (itself included) while it runs, so we walk a
// snapshot and skip entries removed since it was taken. Each call is counted while it runs,
// so that a removal can wait for it without any lock being held across the call.
void PropertyHub::notify(const std::vector<Change>& changes) {
    for (const Change& change : changes) {
        // Taken afresh for each change, so a listener added during the first change's calls can
        // hear the second, but not the one in progress. Scope is not compared: a listener on the
        // input scope is called too.
        std::vector<Listener> snapshot;
        {
            std::lock_guard lock(_mutex);
            for (const Listener& l : _listeners)
                if (l.object == change.object && l.address.mSelector == change.selector) snapshot.push_back(l);
        }
        for (const Listener& l : snapshot) {
            {
                std::lock_guard lock(_mutex);
                // Check and count share one lock. Were they split, a removal could slip in
                // between, see no running call and return, and the listener would then be called
                // after all.
                if (!registered(l.serial)) continue;
                ++_in_call[l.serial];
            }
            // Undoes the count in a destructor, so it happens on every way out of the loop body,
            // exceptions included; a count left behind would make a later removeListener wait
            // forever.
            struct CallEnd {
                PropertyHub& hub;
                std::uint64_t serial;
                // Stays false if push_back throws, so the destructor does not pop the entry of an
                // enclosing call.
                bool pushed = false;
                ~CallEnd() {
                    if (pushed) t_running.pop_back();
                    {
                        std::lock_guard lock(hub._mutex);
                        // Erased at zero, so the map holds only serials with a call in progress.
                        if (--hub._in_call[serial] == 0) hub._in_call.erase(serial);
                    }
                    hub._call_ended.notify_all();
                }
            };
            CallEnd end{*this, l.serial};
            t_running.push_back(l.serial);
            end.pushed = true;
            // The listener gets the address it registered, scope included, in a local copy that
            // stays valid even if it removes itself.
            const AudioObjectPropertyAddress changed = l.address;
            l.proc(change.object, 1, &changed, l.clientData);
        }
    }
}

}  // namespace coreaudio_standin
