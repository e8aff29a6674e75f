// The CoreAudio calls against a real PulseAudio server of this test's own: devices, ids,
// notifications and their thread, no server, a server that never answers or refuses the
// subscription, a server that goes away and comes back (also while a listener is being added),
// and listeners that call in from other threads.
#include "platform/coreaudio/CoreAudio.hpp"

#include "PrivatePulseServer.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

// While set, subscriptions ask for an event kind the server does not know, and it refuses them.
// The test program's definition comes before libpulse's.
namespace {
std::atomic<bool> g_subscriptionsRefused{false};
}

extern "C" __attribute__((visibility("default"))) pa_operation* pa_context_subscribe(pa_context* c,
                                                                                     pa_subscription_mask_t m,
                                                                                     pa_context_success_cb_t cb,
                                                                                     void* userdata) {
    using Fn = pa_operation* (*)(pa_context*, pa_subscription_mask_t, pa_context_success_cb_t, void*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pa_context_subscribe"));
    const auto unknown = static_cast<pa_subscription_mask_t>(m | 0x40000000u);
    return real(c, g_subscriptionsRefused ? unknown : m, cb, userdata);
}

// A thread can be held up at one of its coming mutex locks, to widen a window between two
// steps of the stand-in that is otherwise a few instructions wide.
namespace {
thread_local int t_locksBeforeHold = -1;  // -1: none held up
thread_local void (*t_hold)(void*) = nullptr;
thread_local void* t_holdData = nullptr;
}  // namespace

extern "C" int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (t_locksBeforeHold >= 0 && t_locksBeforeHold-- == 0) t_hold(t_holdData);
    return __real_pthread_mutex_lock(mutex);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr AudioObjectPropertyAddress kDevices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kRate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kChanged{kAudioDevicePropertyDeviceHasChanged, kAudioObjectPropertyScopeInput, 0};

// Counts calls per selector and remembers the threads they came on.
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    std::vector<AudioObjectPropertySelector> calls;
    std::vector<std::thread::id> threads;

    static OSStatus proc(AudioObjectID, UInt32, const AudioObjectPropertyAddress* a, void* data) {
        auto* self = static_cast<Counter*>(data);
        std::lock_guard lock(self->m);
        self->calls.push_back(a->mSelector);
        self->threads.push_back(std::this_thread::get_id());
        self->cv.notify_all();
        return 0;
    }
    size_t count(AudioObjectPropertySelector s) {
        std::lock_guard lock(m);
        return size_t(std::count(calls.begin(), calls.end(), s));
    }
    // Waits until `s` has been notified at least n times.
    bool waitFor(AudioObjectPropertySelector s, size_t n, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return size_t(std::count(calls.begin(), calls.end(), s)) >= n; });
    }
};

std::vector<AudioObjectID> deviceIds() {
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size) != 0) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size, ids.data()) != 0) return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

bool contains(const std::vector<AudioObjectID>& ids, AudioObjectID id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The stand-in keeps one connection per process; each test starts from none, so the server of
// the previous test must be gone and noticed.
void waitUntilNotRunning() {
    UInt32 size = 0;
    const auto deadline = Clock::now() + 10s;
    while (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size) == 0) {
        ASSERT_LT(Clock::now(), deadline) << "the stand-in did not notice that the server went away";
        std::this_thread::sleep_for(20ms);
    }
}

class PulseConnection : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        setenv("PULSE_SERVER", server.address().c_str(), 1);
    }
    void TearDown() override {
        server.stop();
        waitUntilNotRunning();
    }
    PrivatePulseServer server;
};

}  // namespace

TEST_F(PulseConnection, DevicesComeAndGoWithStableIdsAndNotifyOnTheLoopThread) {
    EXPECT_TRUE(deviceIds().empty());
    Counter list;
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &list), 0);

    const std::string a = server.loadNullSink("pellucast_a");
    ASSERT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, 2)) << "the sink and its monitor";
    const std::vector<AudioObjectID> first = deviceIds();
    ASSERT_EQ(first.size(), 2u);

    const std::string b = server.loadNullSink("pellucast_b");
    ASSERT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, 4));
    std::vector<AudioObjectID> both = deviceIds();
    ASSERT_EQ(both.size(), 4u);
    EXPECT_TRUE(contains(both, first[0]) && contains(both, first[1])) << "ids changed while the server ran";

    server.pactl("unload-module " + a);
    ASSERT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, 6));
    std::vector<AudioObjectID> left = deviceIds();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_FALSE(contains(left, first[0]) || contains(left, first[1]));
    for (AudioObjectID id : left) EXPECT_TRUE(contains(both, id));

    {
        std::lock_guard lock(list.m);
        EXPECT_NE(list.threads.front(), std::this_thread::get_id());
        for (auto& t : list.threads) EXPECT_EQ(t, list.threads.front()) << "notifications came on several threads";
    }
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &list), 0);
}

TEST_F(PulseConnection, VolumeMuteAndStateChangesAreNotFormatChanges) {
    Counter list, format;
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &list), 0);
    server.loadNullSink("pellucast_fmt", 44100);
    ASSERT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, 2));
    const std::vector<AudioObjectID> ids = deviceIds();
    ASSERT_EQ(ids.size(), 2u);
    for (AudioObjectID id : ids) {
        ASSERT_EQ(AudioObjectAddPropertyListener(id, &kRate, Counter::proc, &format), 0);
        ASSERT_EQ(AudioObjectAddPropertyListener(id, &kChanged, Counter::proc, &format), 0);
        Float64 rate = 0;
        UInt32 size = sizeof rate;
        ASSERT_EQ(AudioObjectGetPropertyData(id, &kRate, 0, nullptr, &size, &rate), 0);
        EXPECT_EQ(rate, 44100.0);
    }

    for (const char* change : {"set-sink-volume pellucast_fmt 40%", "set-sink-mute pellucast_fmt 1",
                               "set-source-volume pellucast_fmt.monitor 70%", "set-source-mute pellucast_fmt.monitor 1",
                               "suspend-sink pellucast_fmt 1", "suspend-sink pellucast_fmt 0"})
        server.pactl(change);
    // The server answers our queries in order: once the next sink is announced, every change
    // above has been looked at.
    server.loadNullSink("pellucast_barrier");
    ASSERT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, 4));
    EXPECT_EQ(format.count(kAudioDevicePropertyNominalSampleRate), 0u);
    EXPECT_EQ(format.count(kAudioDevicePropertyDeviceHasChanged), 0u);
    for (AudioObjectID id : ids) {
        EXPECT_EQ(AudioObjectRemovePropertyListener(id, &kRate, Counter::proc, &format), 0);
        EXPECT_EQ(AudioObjectRemovePropertyListener(id, &kChanged, Counter::proc, &format), 0);
    }
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &list), 0);
}

// The faults: notifications stopping for good once the server restarted (only a call from
// another thread reconnected), the connection's thread spinning or lingering after the server
// died with nobody listening, and ids of the dead server's devices coming back for others.
TEST_F(PulseConnection, AfterServerLossItReconnectsByItselfWhileListenersRemain) {
    struct EndOfThread {
        std::atomic<bool>* ended = nullptr;
        ~EndOfThread() {
            if (ended) *ended = true;
        }
    };
    static std::atomic<bool> loopThreadEnded{false};
    static Counter list;
    auto proc = [](AudioObjectID id, UInt32 n, const AudioObjectPropertyAddress* a, void* data) -> OSStatus {
        thread_local EndOfThread marker;
        marker.ended = &loopThreadEnded;
        return Counter::proc(id, n, a, data);
    };
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, proc, &list), 0);
    server.loadNullSink("pellucast_lost");
    ASSERT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, 2));
    const std::vector<AudioObjectID> before = deviceIds();

    server.stop();
    ASSERT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, 3)) << "losing the server empties the list";
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size),
              kAudioHardwareNotRunningError);

    // Back again with devices: nobody calls in, yet the listener hears of the new list.
    server.start();
    server.loadNullSink("pellucast_back");
    ASSERT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, 4, 10000ms)) << "no notification after the restart";
    for (AudioObjectID id : deviceIds()) EXPECT_GT(id, *std::max_element(before.begin(), before.end()));
    size_t heard = list.count(kAudioHardwarePropertyDevices);
    server.loadNullSink("pellucast_later");
    ASSERT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, heard + 2, 10000ms));
    EXPECT_EQ(deviceIds().size(), 4u) << "only the devices of the running server";

    // Down again, and the last registration goes: the thread stops trying and ends.
    heard = list.count(kAudioHardwarePropertyDevices);
    server.stop();
    ASSERT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, heard + 1));
    EXPECT_FALSE(loopThreadEnded) << "the thread gave up while a listener was registered";
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, proc, &list), 0);
    const auto deadline = Clock::now() + 5s;
    while (!loopThreadEnded && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(loopThreadEnded) << "the connection's thread outlived the server and its last listener";
}

// The fault: listeners ran under the stand-in's locks, so a listener that waits for another
// thread deadlocked as soon as that thread called in.
TEST_F(PulseConnection, AListenerMayWaitForAnotherThreadThatCallsIn) {
    struct Waiting {
        std::atomic<int> calls{0}, answered{0};
        static OSStatus proc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
            auto* self = static_cast<Waiting*>(data);
            ++self->calls;
            // Detached: with the fault it stays blocked after we gave up on it.
            auto result = std::make_shared<std::promise<OSStatus>>();
            std::future<OSStatus> answer = result->get_future();
            std::thread([result] {
                Counter other;
                UInt32 size = 0;
                OSStatus status = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size);
                status |= AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &other);
                status |= AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &other);
                result->set_value(status);
            }).detach();
            if (answer.wait_for(5s) == std::future_status::ready && answer.get() == 0) ++self->answered;
            return 0;
        }
    } waiting;
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, Waiting::proc, &waiting), 0);
    server.loadNullSink("pellucast_waiting");
    const auto deadline = Clock::now() + 20s;
    while (waiting.calls < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, Waiting::proc, &waiting), 0);
    EXPECT_EQ(waiting.calls, 2);
    EXPECT_EQ(waiting.answered, waiting.calls.load()) << "a call from another thread blocked while a listener ran";
}

// The fault: the connection was marked down before the listeners heard of the loss, so a call
// from the thread a listener waits for asked for a reconnection and waited for it (5 s), while
// the attempt could not start before the listener returned.
TEST_F(PulseConnection, ALossReachesAListenerThatWaitsForAnotherThreadWithoutAStall) {
    struct Waiting {
        std::mutex m;
        std::vector<std::pair<OSStatus, Clock::duration>> answers;  // one per notification
        static OSStatus proc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
            auto* self = static_cast<Waiting*>(data);
            const auto start = Clock::now();
            auto result = std::make_shared<std::promise<OSStatus>>();
            std::future<OSStatus> answer = result->get_future();
            std::thread([result] {
                UInt32 size = 0;
                result->set_value(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size));
            }).detach();
            const OSStatus status = answer.wait_for(10s) == std::future_status::ready ? answer.get() : -1;
            std::lock_guard lock(self->m);
            self->answers.emplace_back(status, Clock::now() - start);
            return 0;
        }
        size_t count() {
            std::lock_guard lock(m);
            return answers.size();
        }
    } waiting;
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, Waiting::proc, &waiting), 0);
    server.loadNullSink("pellucast_lossy");
    const auto until = [&](size_t n) {
        for (const auto end = Clock::now() + 20s; waiting.count() < n && Clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        return waiting.count() >= n;
    };
    ASSERT_TRUE(until(2)) << "the sink and its monitor";
    server.stop();
    ASSERT_TRUE(until(3)) << "no notification of the loss";
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, Waiting::proc, &waiting), 0);
    std::lock_guard lock(waiting.m);
    const auto [status, took] = waiting.answers[2];
    EXPECT_EQ(status, kAudioHardwareNotRunningError);
    EXPECT_LT(took, 1s) << "the call during the loss's notification took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The fault: a listener added just as the connection's thread ended for want of listeners was
// never called again: the server went between the add's check that it was up and the
// registration, and no thread was left to reconnect. The adding thread is held up there.
TEST_F(PulseConnection, AListenerAddedAsTheServerGoesHearsOfItsReturn) {
    server.loadNullSink("pellucast_going");
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size), 0);
    Counter list;
    OSStatus added = -1;
    std::thread adder([&] {
        // AudioObjectAddPropertyListener takes the connection's lock, then the hub's.
        t_locksBeforeHold = 1;
        t_holdData = &server;
        t_hold = [](void* server) {
            static_cast<PrivatePulseServer*>(server)->stop();
            std::this_thread::sleep_for(500ms);  // the connection's thread hears of it meanwhile
        };
        added = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &list);
        t_locksBeforeHold = -1;
    });
    adder.join();
    ASSERT_EQ(added, 0);
    std::this_thread::sleep_for(200ms);
    const size_t heard = list.count(kAudioHardwarePropertyDevices);

    server.start();
    server.loadNullSink("pellucast_back");
    EXPECT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, heard + 1, 10000ms)) << "the listener was orphaned";
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &list), 0);
}

// The fault: a subscription the server refused counted as made, so a registration succeeded
// and no notification ever came. Now it is a failed attempt, as when no server answers.
TEST_F(PulseConnection, ASubscriptionTheServerRefusesIsAFailedConnection) {
    Counter list;
    g_subscriptionsRefused = true;
    EXPECT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &list),
              kAudioHardwareNotRunningError);
    g_subscriptionsRefused = false;
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &list), 0)
        << "the next attempt subscribes";
    server.loadNullSink("pellucast_subscribed");
    EXPECT_TRUE(list.waitFor(kAudioHardwarePropertyDevices, 2)) << "no notification";
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &list), 0);
}

TEST(PulseConnectionWithoutServer, EveryCallFailsPromptly) {
    struct Case {
        const char* what;
        std::string address;
        std::chrono::milliseconds atMost;
    };
    // A socket that accepts connections but never answers: only the connect timeout ends the wait.
    char dir[] = "/tmp/pellucast-mute.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/native";
    int mute = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(mute, 4), 0);

    const Case cases[] = {
        {"nothing at the address", "unix:/nonexistent/pellucast/native", 1000ms},
        {"a server that never answers", "unix:" + path, 5000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("PULSE_SERVER", c.address.c_str(), 1);
        int ignored = 0;
        UInt32 size = 0, id = 0;
        const auto start = Clock::now();
        EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size),
                  kAudioHardwareNotRunningError);
        EXPECT_LT(Clock::now() - start, c.atMost);
        if (c.atMost > 1000ms) continue;  // every call waits that long again; one is enough
        size = sizeof id;
        EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size, &id),
                  kAudioHardwareNotRunningError);
        EXPECT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &ignored),
                  kAudioHardwareNotRunningError);
        EXPECT_NE(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, Counter::proc, &ignored), 0);
    }
    close(mute);
    unlink(path.c_str());
    rmdir(dir);
}
