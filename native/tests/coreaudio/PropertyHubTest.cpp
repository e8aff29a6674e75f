// The object model of the CoreAudio stand-in, driven directly (no server): which change
// notifies which property, argument checks, and the guarantees removal gives.
#include "platform/coreaudio/PropertyHub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using coreaudio_standin::DeviceFormat;
using coreaudio_standin::DeviceKey;
using coreaudio_standin::PropertyHub;

namespace {

constexpr AudioObjectPropertyAddress kDevices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kRate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kChanged{kAudioDevicePropertyDeviceHasChanged, kAudioObjectPropertyScopeInput, 0};

const DeviceKey kSink0{DeviceKey::Kind::Sink, 0};
const DeviceFormat kStereo48k{48000, {1, 2}, ""};

// A listener whose client data is a std::function, so each test says what a call does.
struct Recorder {
    std::function<void(AudioObjectID, const AudioObjectPropertyAddress&)> onCall = [](auto, auto&) {};
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> calls;
    static OSStatus proc(AudioObjectID id, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data) {
        auto* self = static_cast<Recorder*>(data);
        EXPECT_EQ(count, 1u);
        self->calls.emplace_back(id, addresses[0].mSelector);
        self->onCall(id, addresses[0]);
        return 0;
    }
    size_t count(AudioObjectPropertySelector selector) const {
        size_t n = 0;
        for (auto& c : calls) n += c.second == selector;
        return n;
    }
};

std::vector<AudioObjectID> deviceIds(PropertyHub& hub) {
    UInt32 size = 0;
    EXPECT_EQ(hub.getPropertyDataSize(true, kAudioObjectSystemObject, &kDevices, &size), 0);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    EXPECT_EQ(hub.getPropertyData(true, kAudioObjectSystemObject, &kDevices, &size, ids.data()), 0);
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

}  // namespace

TEST(PropertyHub, FormatChangesNotifyOnlyTheChangedProperty) {
    struct Case {
        const char* what;
        DeviceFormat after;
        size_t rateCalls, changedCalls;
    } cases[] = {
        {"same format (a volume, mute or state change)", kStereo48k, 0, 0},
        {"rate", {44100, {1, 2}, ""}, 1, 0},
        {"channel count", {48000, {0}, ""}, 0, 1},
        {"channel map", {48000, {2, 1}, ""}, 0, 1},
        {"active port", {48000, {1, 2}, "headphones"}, 0, 1},
        {"rate and port", {96000, {1, 2}, "speaker"}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PropertyHub hub;
        hub.deviceSeen(kSink0, kStereo48k);
        const AudioObjectID id = hub.idOf(kSink0);
        Recorder r;
        ASSERT_EQ(hub.addListener(true, kAudioObjectSystemObject, &kDevices, Recorder::proc, &r), 0);
        ASSERT_EQ(hub.addListener(true, id, &kRate, Recorder::proc, &r), 0);
        ASSERT_EQ(hub.addListener(true, id, &kChanged, Recorder::proc, &r), 0);

        hub.deviceSeen(kSink0, c.after);

        EXPECT_EQ(r.count(kAudioDevicePropertyNominalSampleRate), c.rateCalls);
        EXPECT_EQ(r.count(kAudioDevicePropertyDeviceHasChanged), c.changedCalls);
        EXPECT_EQ(r.count(kAudioHardwarePropertyDevices), 0u);
        for (auto& call : r.calls) EXPECT_EQ(call.first, id);
        Float64 rate = 0;
        UInt32 size = sizeof rate;
        ASSERT_EQ(hub.getPropertyData(true, id, &kRate, &size, &rate), 0);
        EXPECT_EQ(rate, c.after.sampleRate);
    }
}

TEST(PropertyHub, DeviceListChangesWhenDevicesComeAndGoAndIdsAreNeverReused) {
    PropertyHub hub;
    Recorder r;
    ASSERT_EQ(hub.addListener(true, kAudioObjectSystemObject, &kDevices, Recorder::proc, &r), 0);
    const DeviceKey source0{DeviceKey::Kind::Source, 0};  // same server index as kSink0

    hub.deviceSeen(kSink0, kStereo48k);
    hub.deviceSeen(source0, kStereo48k);
    EXPECT_EQ(r.calls.size(), 2u);
    const AudioObjectID sinkId = hub.idOf(kSink0), sourceId = hub.idOf(source0);
    EXPECT_NE(sinkId, sourceId);
    EXPECT_EQ(deviceIds(hub), (std::vector<AudioObjectID>{sinkId, sourceId}));

    hub.deviceRemoved(kSink0);
    hub.deviceRemoved(kSink0);  // already gone: no change
    EXPECT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(deviceIds(hub), std::vector<AudioObjectID>{sourceId});
    for (auto& call : r.calls) EXPECT_EQ(call, std::make_pair(kAudioObjectSystemObject, kAudioHardwarePropertyDevices));

    hub.deviceSeen(kSink0, kStereo48k);  // back again: a new device to us
    EXPECT_GT(hub.idOf(kSink0), sourceId);

    hub.clearDevices();
    EXPECT_EQ(r.calls.size(), 5u);
    EXPECT_TRUE(deviceIds(hub).empty());
    hub.clearDevices();  // nothing left to clear
    hub.deviceListChanged();  // a quiet listing that found nothing
    EXPECT_EQ(r.calls.size(), 5u);

    hub.deviceSeen(kSink0, kStereo48k, /*notify=*/false);
    EXPECT_EQ(r.calls.size(), 5u);
    hub.deviceListChanged();
    EXPECT_EQ(r.calls.size(), 6u);
}

TEST(PropertyHub, RefusesBadCallsWithTheirStatus) {
    PropertyHub hub;
    hub.deviceSeen(kSink0, kStereo48k);
    const AudioObjectID dev = hub.idOf(kSink0);
    Recorder r;
    UInt32 size = 0;
    const AudioObjectPropertyAddress rateOnSystem = kRate;
    const AudioObjectPropertyAddress devicesOnDevice = kDevices;
    const AudioObjectPropertyAddress element1{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 1};
    const AudioObjectPropertyAddress devicesInput{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeInput, 0};
    struct Case {
        const char* what;
        bool running;
        AudioObjectID object;
        const AudioObjectPropertyAddress* address;
        OSStatus expected;
    } cases[] = {
        {"no server", false, kAudioObjectSystemObject, &kDevices, kAudioHardwareNotRunningError},
        {"null address", true, kAudioObjectSystemObject, nullptr, kAudioHardwareIllegalOperationError},
        {"unknown object", true, dev + 100, &kRate, kAudioHardwareBadObjectError},
        {"object 0", true, kAudioObjectUnknown, &kRate, kAudioHardwareBadObjectError},
        {"device property on the system object", true, kAudioObjectSystemObject, &rateOnSystem,
         kAudioHardwareUnknownPropertyError},
        {"device list on a device", true, dev, &devicesOnDevice, kAudioHardwareUnknownPropertyError},
        {"device list in the input scope", true, kAudioObjectSystemObject, &devicesInput,
         kAudioHardwareUnknownPropertyError},
        {"element other than main", true, dev, &element1, kAudioHardwareUnknownPropertyError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hub.addListener(c.running, c.object, c.address, Recorder::proc, &r), c.expected);
        EXPECT_EQ(hub.getPropertyDataSize(c.running, c.object, c.address, &size), c.expected);
        Float64 value = 0;
        UInt32 io = sizeof value;
        EXPECT_EQ(hub.getPropertyData(c.running, c.object, c.address, &io, &value), c.expected);
    }
    EXPECT_EQ(hub.addListener(true, dev, &kRate, nullptr, &r), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(hub.getPropertyDataSize(true, dev, &kRate, nullptr), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(hub.getPropertyData(true, dev, &kRate, nullptr, &size), kAudioHardwareIllegalOperationError);
    EXPECT_NE(hub.removeListener(dev, &kRate, Recorder::proc, &r), 0) << "never added";

    // Sizes: the rate is a Float64 and a smaller buffer is refused; the list fills what fits.
    UInt32 small = sizeof(Float64) - 1;
    Float64 rate = 0;
    EXPECT_EQ(hub.getPropertyData(true, dev, &kRate, &small, &rate), kAudioHardwareBadPropertySizeError);
    hub.deviceSeen({DeviceKey::Kind::Source, 0}, kStereo48k);
    AudioObjectID one[2] = {0, 0};
    UInt32 io = sizeof(AudioObjectID) + 3;  // room for one id and a bit
    ASSERT_EQ(hub.getPropertyData(true, kAudioObjectSystemObject, &kDevices, &io, one), 0);
    EXPECT_EQ(io, sizeof(AudioObjectID));
    EXPECT_EQ(one[0], dev);
    EXPECT_EQ(one[1], 0u) << "wrote past the size given";
    UInt32 zero = 0;
    EXPECT_EQ(hub.getPropertyData(true, kAudioObjectSystemObject, &kDevices, &zero, nullptr), 0);
    EXPECT_EQ(zero, 0u);
}

TEST(PropertyHub, AddingTwiceRegistersOnceAndRemovalIsFinal) {
    PropertyHub hub;
    Recorder a, b;
    ASSERT_EQ(hub.addListener(true, kAudioObjectSystemObject, &kDevices, Recorder::proc, &a), 0);
    ASSERT_EQ(hub.addListener(true, kAudioObjectSystemObject, &kDevices, Recorder::proc, &a), 0);
    ASSERT_EQ(hub.addListener(true, kAudioObjectSystemObject, &kDevices, Recorder::proc, &b), 0);
    hub.deviceSeen(kSink0, kStereo48k);
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(b.calls.size(), 1u);

    // A listener that removes the next one while the same notification is being delivered:
    // the removed one must not be called, even though it was registered when the change began.
    a.onCall = [&](auto, auto&) { EXPECT_EQ(hub.removeListener(kAudioObjectSystemObject, &kDevices, Recorder::proc, &b), 0); };
    hub.deviceRemoved(kSink0);
    EXPECT_EQ(a.calls.size(), 2u);
    EXPECT_EQ(b.calls.size(), 1u);

    // A listener that removes itself (as an object destroyed from its own notification does).
    a.onCall = [&](auto, auto&) { EXPECT_EQ(hub.removeListener(kAudioObjectSystemObject, &kDevices, Recorder::proc, &a), 0); };
    hub.deviceSeen(kSink0, kStereo48k);
    hub.deviceRemoved(kSink0);
    EXPECT_EQ(a.calls.size(), 3u);
    EXPECT_NE(hub.removeListener(kAudioObjectSystemObject, &kDevices, Recorder::proc, &a), 0) << "removed only once";
}

// The fault this guards against: a listener's owner releasing it while a notification is still
// running on the notification thread. Removal must wait for that notification to end.
TEST(PropertyHub, RemovalWaitsForARunningNotification) {
    PropertyHub hub;
    std::atomic<bool> entered{false}, finished{false};
    Recorder r;
    r.onCall = [&](auto, auto&) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    };
    ASSERT_EQ(hub.addListener(true, kAudioObjectSystemObject, &kDevices, Recorder::proc, &r), 0);
    std::thread notifier([&] { hub.deviceSeen(kSink0, kStereo48k); });
    while (!entered) std::this_thread::yield();
    EXPECT_EQ(hub.removeListener(kAudioObjectSystemObject, &kDevices, Recorder::proc, &r), 0);
    EXPECT_TRUE(finished) << "removal returned while the listener was still running";
    notifier.join();
    hub.deviceRemoved(kSink0);
    EXPECT_EQ(r.calls.size(), 1u);
}

// The fault: listeners ran with the hub's lock held, so a listener that handed work to another
// thread and waited for it deadlocked as soon as that thread called in.
TEST(PropertyHub, ListenersRunWithNoLockHeld) {
    // Shared with the helper threads, which with the fault outlive the test.
    auto hubOwner = std::make_shared<PropertyHub>();
    auto other = std::make_shared<Recorder>();
    PropertyHub& hub = *hubOwner;
    Recorder r;
    std::vector<OSStatus> answers;
    r.onCall = [&](auto, auto&) {
        // Detached: with the fault it stays blocked after we gave up on it.
        auto result = std::make_shared<std::promise<OSStatus>>();
        std::future<OSStatus> answer = result->get_future();
        std::thread([hubOwner, other, result] {
            PropertyHub& hub = *hubOwner;
            UInt32 size = 0;
            OSStatus status = hub.getPropertyDataSize(true, kAudioObjectSystemObject, &kDevices, &size);
            status |= hub.addListener(true, kAudioObjectSystemObject, &kDevices, Recorder::proc, other.get());
            status |= hub.removeListener(kAudioObjectSystemObject, &kDevices, Recorder::proc, other.get());
            result->set_value(status);
        }).detach();
        answers.push_back(answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? answer.get() : -1);
    };
    ASSERT_EQ(hub.addListener(true, kAudioObjectSystemObject, &kDevices, Recorder::proc, &r), 0);
    hub.deviceSeen(kSink0, kStereo48k);
    hub.deviceRemoved(kSink0);
    EXPECT_EQ(answers, (std::vector<OSStatus>{0, 0})) << "-1: the other thread was still blocked after 5 s";
}

// The fault: a connection that ended before its listing finished left the devices it had
// listed in the table, and later listings never dropped devices they did not see.
TEST(PropertyHub, ListingsKeepOnlyTheDevicesOfTheLiveConnection) {
    PropertyHub hub;
    Recorder r;
    ASSERT_EQ(hub.addListener(true, kAudioObjectSystemObject, &kDevices, Recorder::proc, &r), 0);
    const DeviceKey source1{DeviceKey::Kind::Source, 1};

    // First connection: the sinks were listed, then it timed out before the sources.
    hub.listingStarted();
    hub.deviceSeen(kSink0, kStereo48k, /*notify=*/false);
    const AudioObjectID stale = hub.idOf(kSink0);
    hub.connectionEnded(/*notify=*/false);
    EXPECT_TRUE(deviceIds(hub).empty());
    EXPECT_EQ(hub.idOf(kSink0), kAudioObjectUnknown);

    // The next one lists a source only: that is the whole list, announced once.
    hub.listingStarted();
    hub.deviceSeen(source1, kStereo48k, /*notify=*/false);
    hub.listingFinished(/*notify=*/true);
    EXPECT_EQ(deviceIds(hub), std::vector<AudioObjectID>{hub.idOf(source1)});
    EXPECT_NE(hub.idOf(source1), stale);
    EXPECT_EQ(r.calls.size(), 1u);

    // A listing that no longer sees a device drops it, and says so even if it found nothing.
    hub.listingStarted();
    hub.listingFinished(/*notify=*/true);
    EXPECT_TRUE(deviceIds(hub).empty());
    EXPECT_EQ(r.calls.size(), 2u);

    // A ready connection that goes tells the listeners the list emptied.
    hub.listingStarted();
    hub.deviceSeen(kSink0, kStereo48k, /*notify=*/false);
    hub.listingFinished(/*notify=*/false);
    hub.connectionEnded(/*notify=*/true);
    EXPECT_TRUE(deviceIds(hub).empty());
    EXPECT_EQ(r.calls.size(), 3u);
}
