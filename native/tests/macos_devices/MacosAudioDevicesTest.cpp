// MacosAudioDevicesImpl over the CoreAudio stand-in and a PulseAudio server of this test's
// own: its diagnostic lines, its notifications, and that no registration outlives the listener.
#include "macos/MacosAudioDevicesImpl.hpp"
#include "platform/coreaudio/PropertyHub.hpp"

#include "PrivatePulseServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <regex>
#include <sstream>
#include <thread>

using lx_macos::AudioDeviceChangeListener;
using lx_macos::MacosAudioDevices;
using lx_macos::MacosAudioDevicesImpl;
using namespace std::chrono_literals;

namespace {

struct CountingListener : AudioDeviceChangeListener {
    std::atomic<int> lists{0}, formats{0};
    bool throwing = false;
    void onListChanged() override {
        ++lists;
        if (throwing) throw std::runtime_error("secret-token-0451");
    }
    void onFormatsChanged() override {
        ++formats;
        if (throwing) throw std::runtime_error("secret-token-0451");
    }
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string capturedStdout() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class MacosAudioDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        setenv("PULSE_SERVER", server.address().c_str(), 1);
    }
    void TearDown() override {
        server.stop();
        // The stand-in keeps one connection per process: let it see this server go.
        AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
        UInt32 size = 0;
        EXPECT_TRUE(waitUntil([&] {
            return AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) != 0;
        }));
    }
    // Loads a null sink and waits until the stand-in lists its two devices.
    void loadSink(MacosAudioDevicesImpl& devices, const std::string& name, size_t expectedCount) {
        server.loadNullSink(name);
        ASSERT_TRUE(waitUntil([&] {
            testing::internal::CaptureStdout();
            const size_t n = devices.getDeviceIds().size();
            capturedStdout();
            return n == expectedCount;
        }));
    }
    PrivatePulseServer server;
};

}  // namespace

TEST_F(MacosAudioDevicesTest, NoDevicesWritesAZeroCountAndWatchesNothing) {
    auto listener = std::make_shared<CountingListener>();
    MacosAudioDevicesImpl devices(listener);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    devices.listenToAudioDeviceFormatChanges();
    EXPECT_EQ(capturedStdout(), "deviceCount: 0, propSize: 0, sizeof: 4\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(MacosAudioDevicesTest, FormatListeningWritesEachIdAndReportsFormatChanges) {
    auto listener = std::make_shared<CountingListener>();
    MacosAudioDevicesImpl devices(listener);
    loadSink(devices, "pellucast_watched", 2);

    testing::internal::CaptureStdout();
    const std::vector<AudioObjectID> ids = devices.getDeviceIds();
    devices.listenToAudioDeviceFormatChanges();
    const std::string out = capturedStdout();
    ASSERT_EQ(ids.size(), 2u);
    std::ostringstream expected;
    expected << "deviceCount: 2, propSize: 8, sizeof: 4\n";  // getDeviceIds above
    expected << "deviceCount: 2, propSize: 8, sizeof: 4\nID: " << ids[0] << "\nID: " << ids[1] << "\n";
    EXPECT_EQ(out, expected.str());

    // A null sink cannot change its rate or channels on the server, so the stand-in is fed the
    // changes a server would report, for a device of its own that the server never touches.
    // Through the registrations made here they must reach the listener once per changed
    // property, each with its "changed" line.
    auto& hub = coreaudio_standin::processHub();
    const coreaudio_standin::DeviceKey key{coreaudio_standin::DeviceKey::Kind::Source, 90000};
    hub.deviceSeen(key, {48000, {1, 2}, "mic"}, /*notify=*/false);
    const AudioObjectID fakeId = hub.idOf(key);
    testing::internal::CaptureStdout();
    devices.listenToAudioDeviceFormatChanges();
    capturedStdout();
    testing::internal::CaptureStdout();
    hub.deviceSeen(key, {44100, {1, 2}, "mic"});        // rate
    hub.deviceSeen(key, {44100, {0}, "mic"});           // channels
    hub.deviceSeen(key, {22050, {1, 2}, "line-in"});    // rate, channels and port: two properties
    hub.deviceSeen(key, {22050, {1, 2}, "line-in"});    // nothing new
    const std::string changed = capturedStdout();
    EXPECT_EQ(listener->formats, 4);
    const std::string line = "ID " + std::to_string(fakeId) + " changed\n";
    EXPECT_EQ(changed, line + line + line + line);
    EXPECT_EQ(listener->lists, 0);
}

TEST_F(MacosAudioDevicesTest, ListChangesReachTheListenerUntilTheObjectIsDestroyed) {
    // The listener's memory outlives its release here, so a late call is seen in any build.
    CountingListener probe;
    std::atomic<bool> released{false};
    std::shared_ptr<CountingListener> listener(&probe, [&](CountingListener*) { released = true; });
    CountingListener* raw = &probe;
    auto devices = std::make_shared<MacosAudioDevicesImpl>(std::move(listener));
    devices->listenToAudioDeviceListChanges();
    devices->listenToAudioDeviceListChanges();  // a repeated registration must go too
    loadSink(*devices, "pellucast_first", 2);
    testing::internal::CaptureStdout();
    devices->listenToAudioDeviceFormatChanges();
    capturedStdout();
    ASSERT_TRUE(waitUntil([&] { return raw->lists >= 2; }));

    // Destroying it removes every registration, then releases the listener. Afterwards a change
    // of any kind must not reach it.
    devices.reset();
    EXPECT_TRUE(released);
    const int listsAtRelease = raw->lists, formatsAtRelease = raw->formats;

    auto witness = std::make_shared<CountingListener>();
    MacosAudioDevicesImpl after(witness);
    after.listenToAudioDeviceListChanges();
    const std::string module = server.loadNullSink("pellucast_second");
    // Heard before it goes: a sink removed before its news is looked up is no news at all.
    ASSERT_TRUE(waitUntil([&] { return witness->lists >= 2; }));
    server.pactl("unload-module " + module);
    ASSERT_TRUE(waitUntil([&] { return witness->lists >= 4; }));
    auto& hub = coreaudio_standin::processHub();
    const uint32_t firstSink = uint32_t(std::stoul(server.pactl("list short sinks")));
    hub.deviceSeen({coreaudio_standin::DeviceKey::Kind::Sink, firstSink}, {8000, {0}, ""});
    EXPECT_EQ(raw->lists, listsAtRelease);
    EXPECT_EQ(raw->formats, formatsAtRelease);
}

TEST_F(MacosAudioDevicesTest, AThrowingListenerIsLoggedWithoutItsTextAndStillNotified) {
    auto listener = std::make_shared<CountingListener>();
    listener->throwing = true;
    MacosAudioDevicesImpl devices(listener);
    devices.listenToAudioDeviceListChanges();
    testing::internal::CaptureStderr();
    server.loadNullSink("pellucast_throwing");
    const bool both = waitUntil([&] { return listener->lists >= 2; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(both) << "the notification after a throwing one did not arrive";
    EXPECT_NE(err.find("AudioDeviceChangeListener.onListChanged threw an exception; notification dropped\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("secret-token"), std::string::npos) << err;
}

TEST(MacosAudioDevicesWithoutServer, FailuresAreOnlyLogged) {
    setenv("PULSE_SERVER", "unix:/nonexistent/pellucast/native", 1);
    auto listener = std::make_shared<CountingListener>();
    MacosAudioDevicesImpl devices(listener);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    devices.listenToAudioDeviceListChanges();
    devices.listenToAudioDeviceFormatChanges();
    EXPECT_TRUE(devices.getDeviceIds().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to set the audio list change callback\n"
              "Failed to get the number of audio devices\n"
              "Failed to get the number of audio devices\n");
    EXPECT_EQ(capturedStdout(), "");
}

TEST(MacosAudioDevicesCreate, RefusesANullListener) {
    EXPECT_THROW(MacosAudioDevices::create(nullptr), std::invalid_argument);
    EXPECT_NE(MacosAudioDevices::create(std::make_shared<CountingListener>()), nullptr);
}

// The fault: both objects passed the shared listener as client data, so the host kept one
// registration for the two, and destroying the first silenced the second.
TEST_F(MacosAudioDevicesTest, TwoObjectsOnOneListenerKeepTheirOwnRegistrations) {
    auto listener = std::make_shared<CountingListener>();
    auto first = std::make_shared<MacosAudioDevicesImpl>(listener);
    MacosAudioDevicesImpl second(listener);
    first->listenToAudioDeviceListChanges();
    second.listenToAudioDeviceListChanges();
    loadSink(second, "pellucast_shared_a", 2);
    ASSERT_TRUE(waitUntil([&] { return listener->lists >= 4; })) << "each object hears each change";

    first.reset();
    const int before = listener->lists;
    loadSink(second, "pellucast_shared_b", 4);
    EXPECT_TRUE(waitUntil([&] { return listener->lists >= before + 2; })) << "the second object was silenced";
}

namespace {
// Fails the allocations of the thread that arms it, after `allowed` more have succeeded.
thread_local long t_allocations_left = -1;
struct FailingAllocations {
    explicit FailingAllocations(long allowed) { t_allocations_left = allowed; }
    ~FailingAllocations() { t_allocations_left = -1; }
};
}  // namespace

void* operator new(size_t size) {
    if (t_allocations_left == 0) throw std::bad_alloc();
    if (t_allocations_left > 0) --t_allocations_left;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

// The fault: a registration the host had accepted was lost when recording it failed, so the
// host kept calling an object that no longer existed; and every repeated call added records.
TEST_F(MacosAudioDevicesTest, NoRegistrationOutlivesAFailedCallAndEachIsRecordedOnce) {
    auto listener = std::make_shared<CountingListener>();
    auto& hub = coreaudio_standin::processHub();
    {
        MacosAudioDevicesImpl devices(listener);
        loadSink(devices, "pellucast_alloc", 2);
        const size_t base = hub.listenerCount();
        testing::internal::CaptureStdout();
        for (int i = 0; i < 3; ++i) devices.listenToAudioDeviceFormatChanges();
        capturedStdout();
        EXPECT_EQ(devices.registrationCount(), 4u) << "two properties of two devices, however often asked";
        EXPECT_EQ(hub.listenerCount(), base + 4);
    }
    const size_t base = hub.listenerCount();
    bool succeeded = false;
    for (long allowed = 0; allowed < 200 && !succeeded; ++allowed) {
        SCOPED_TRACE(allowed);
        {
            MacosAudioDevicesImpl devices(listener);
            testing::internal::CaptureStdout();
            try {
                FailingAllocations failing(allowed);
                devices.listenToAudioDeviceFormatChanges();
                succeeded = true;
            } catch (const std::bad_alloc&) {
            }
            capturedStdout();
            if (succeeded) EXPECT_EQ(devices.registrationCount(), 4u);
        }
        ASSERT_EQ(hub.listenerCount(), base) << "a registration outlived its object";
    }
    EXPECT_TRUE(succeeded);
}

// The fault: when a device went between the size query and the data query, the ids kept
// trailing zeros, and a registration was attempted on id 0.
TEST_F(MacosAudioDevicesTest, ADeviceGoingBetweenTheTwoQueriesLeavesNoZeroIds) {
    auto listener = std::make_shared<CountingListener>();
    MacosAudioDevicesImpl devices(listener);
    loadSink(devices, "pellucast_vanishing", 2);
    auto& hub = coreaudio_standin::processHub();
    const coreaudio_standin::DeviceKey key{coreaudio_standin::DeviceKey::Kind::Sink, 91000};
    std::atomic<bool> stop{false};
    std::thread flicker([&] {
        while (!stop) {
            hub.deviceSeen(key, {48000, {1, 2}, ""}, /*notify=*/false);
            hub.deviceRemoved(key);
        }
    });
    bool sawShrink = false;
    std::vector<std::vector<AudioObjectID>> results;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!sawShrink && std::chrono::steady_clock::now() < deadline) {
        results.clear();
        testing::internal::CaptureStdout();
        for (int i = 0; i < 200; ++i) results.push_back(devices.getDeviceIds());
        const std::string out = capturedStdout();
        std::istringstream lines(out);
        std::string line;
        for (size_t i = 0; std::getline(lines, line) && i < results.size(); ++i) {
            const size_t counted = std::stoul(line.substr(line.find(' ') + 1));
            size_t real = 0;
            for (AudioObjectID id : results[i]) real += id != 0;
            if (real < counted) sawShrink = true;
            for (AudioObjectID id : results[i]) EXPECT_NE(id, 0u) << line;
        }
    }
    stop = true;
    flicker.join();
    EXPECT_TRUE(sawShrink) << "the device never went between the two queries; nothing was tested";
    testing::internal::CaptureStdout();
    devices.listenToAudioDeviceFormatChanges();
    EXPECT_EQ(capturedStdout().find("ID: 0\n"), std::string::npos);
}
