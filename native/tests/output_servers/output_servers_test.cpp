// The playback stream on the real RtAudio layer and the shared servers of scripts/test: the
// output queue's lifetime against RtAudio's own callback thread (AddressSanitizer and
// LeakSanitizer see a use after free or a leak), and what the host's threads allocate and free
// while buffers play.
#include "rtaudio/AudioManager.hpp"
#include "rtaudio_servers/servers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

// Counting operator new over malloc; gcc cannot tell that the pairs match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace std::chrono_literals;

extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
// RtAudio 5.2's and libpulse's own blocks (see rtaudio_servers/layer_test.cpp).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:librtaudio.so\nleak:libpulse.so\n";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libpulse.so\nrace:libpulsecommon\nrace:librtaudio.so\nrace:libjack.so\n";
}

// --- allocations and frees on every thread but the test's own ----------------------------------

namespace {
thread_local bool t_testThread = false;
std::atomic<bool> g_counting{false};
std::atomic<long> g_hostAllocations{0}, g_hostFrees{0};

void countAllocation() {
    if (g_counting.load(std::memory_order_relaxed) && !t_testThread) g_hostAllocations.fetch_add(1);
}
void countFree(void* p) {
    if (p && g_counting.load(std::memory_order_relaxed) && !t_testThread) g_hostFrees.fetch_add(1);
}
}  // namespace

extern "C" void* __real_malloc(std::size_t);
extern "C" void __real_free(void*);
extern "C" void* __wrap_malloc(std::size_t n) {
    countAllocation();
    return __real_malloc(n);
}
extern "C" void __wrap_free(void* p) {
    countFree(p);
    __real_free(p);
}
void* operator new(std::size_t n) {
    countAllocation();
    if (void* p = __real_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    countFree(p);
    __real_free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using lx_rtaudio::AudioApiType;
using lx_rtaudio::AudioManager;

// The JACK server now and then refuses one of the short-lived clients that RtAudio 5.2 opens to
// list devices ("Jack server not found or connection error"): ask again before giving up.
long long defaultOutput(AudioManager& m) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (const auto& d : m.getDevices()) {
            if (d.isDefaultOutput) return d.id;
        }
        std::this_thread::sleep_for(200ms);
    }
    return 0;
}

// RtAudio 5.2 lists JACK clients as devices, and a client just closed may still be listed while
// the open lists again: the open then finds a shifted device list. Try again a few times.
std::shared_ptr<lx_rtaudio::AudioOutputQueue> open(AudioManager& m) {
    std::string error;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const long long device = defaultOutput(m);
        EXPECT_NE(device, 0) << "no default output";
        auto r = m.openOutputStream(device, 48000, 2, lx_rtaudio::AudioFormat::SINT16, 480, 1920, 0, 1000, 0);
        if (r.has_value()) return *r;
        error = r.error().lib ? r.error().lib->errorText : "STREAM_NOT_OPEN";
        std::this_thread::sleep_for(300ms);
    }
    ADD_FAILURE() << "open failed: " << error;
    return nullptr;
}

// Waits until the stream has taken `count` buffers (a fresh PulseAudio stream starts slowly).
bool drains(lx_rtaudio::AudioOutputQueue& q, int64_t toLevel, std::chrono::milliseconds limit) {
    return testservers::waitUntil(limit, [&] { return q.getStats().queueSize <= toLevel; });
}

class OutputOnServers : public ::testing::TestWithParam<AudioApiType> {
protected:
    void SetUp() override {
        t_testThread = true;
        const char* env = GetParam() == AudioApiType::UNIX_JACK ? "JACK_DEFAULT_SERVER" : "PULSE_SERVER";
        if (!testservers::requireEnv(env)) GTEST_SKIP();
    }
};

// RtAudio keeps a plain pointer to the queue: the application may let its share go while the
// stream plays, close the stream later, offer after the close, or destroy the manager with the
// stream still open.
TEST_P(OutputOnServers, TheQueueLivesAsLongAsTheStreamNeedsIt) {
    const std::vector<uint8_t> data(1920, 0x10);
    {
        auto manager = AudioManager::create(GetParam());
        auto q = open(*manager);
        ASSERT_NE(q, nullptr);
        for (int i = 0; i < 100; ++i) q->enqueue(data);
        ASSERT_TRUE(drains(*q, 90, 5s)) << "the stream takes no buffers";
        std::weak_ptr<lx_rtaudio::AudioOutputQueue> weak = q;
        q.reset();  // the callback goes on with the manager's share
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(weak.expired());
        EXPECT_TRUE(manager->isStreamRunning());
        manager->closeStream();
        EXPECT_TRUE(weak.expired());

        q = open(*manager);
        ASSERT_NE(q, nullptr);
        manager->closeStream();
        for (int i = 0; i < 5; ++i) q->enqueue(data);
        EXPECT_EQ(q->getStats().queueSize, 5) << "offers after the close are kept";
    }
    {
        auto manager = AudioManager::create(GetParam());
        auto q = open(*manager);
        ASSERT_NE(q, nullptr);
        for (int i = 0; i < 50; ++i) q->enqueue(data);
        std::weak_ptr<lx_rtaudio::AudioOutputQueue> weak = q;
        q.reset();
        std::this_thread::sleep_for(100ms);
        manager.reset();  // closes the stream, then lets the queue go
        EXPECT_TRUE(weak.expired());
    }
}

// While the test thread offers, RtAudio's callback thread (and the host's own threads) allocate
// and free nothing: spent buffers go back to the producer instead of to free().
TEST_P(OutputOnServers, HostThreadsAllocateAndFreeNothingWhileBuffersPlay) {
    auto manager = AudioManager::create(GetParam());
    auto q = open(*manager);
    ASSERT_NE(q, nullptr);
    const std::vector<uint8_t> data(1920, 0x20);
    for (int i = 0; i < 20; ++i) q->enqueue(data);
    ASSERT_TRUE(drains(*q, 0, 5s)) << "the stream takes no buffers";

    g_hostAllocations = 0;
    g_hostFrees = 0;
    g_counting = true;
    int offered = 0;
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < end) {
        if (q->getStats().queueSize < 4) {
            q->enqueue(data);
            ++offered;
        }
        std::this_thread::sleep_for(2ms);
    }
    g_counting = false;
    EXPECT_GT(offered, 50) << "the stream played too few buffers to tell";
    EXPECT_EQ(g_hostAllocations.load(), 0);
    EXPECT_EQ(g_hostFrees.load(), 0);
    manager->closeStream();
}

INSTANTIATE_TEST_SUITE_P(, OutputOnServers, ::testing::Values(AudioApiType::LINUX_PULSE, AudioApiType::UNIX_JACK),
                         [](const auto& info) { return info.param == AudioApiType::UNIX_JACK ? "Jack" : "Pulse"; });

}  // namespace
