// The playback stream over a scripted RtAudio (FakeRtAudio): the steps of the open, the callback's
// writes into the device buffer, its diagnostic lines, the output queue's lifetime against the
// stream, and what the callback thread allocates, frees and locks.
#include "common/RealtimeLog.hpp"
#include "output_stream/fake/FakeRtAudio.hpp"
#include "queue/alloc_hooks.hpp"
#include "rtaudio/AudioManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

using lx_rtaudio::AudioFormat;
using lx_rtaudio::AudioManager;
using lx_rtaudio::AudioOutputQueue;
using namespace std::chrono_literals;

namespace {

struct Open {
    long long deviceId = 7;
    int sampleRate = 48000;
    int channels = 2;
    AudioFormat format = AudioFormat::SINT16;
    int frameCount = 480;
    int bufferSize = 1920;
    int minQueueSize = 0;
    int maxQueueSize = 10;
    int holdDelayMs = 0;
};

class OutputStream : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }

    auto open(const Open& o) {
        return manager->openOutputStream(o.deviceId, o.sampleRate, o.channels, o.format, o.frameCount, o.bufferSize,
                                         o.minQueueSize, o.maxQueueSize, o.holdDelayMs);
    }
    std::shared_ptr<AudioOutputQueue> openOk(const Open& o = {}) {
        auto r = open(o);
        EXPECT_TRUE(r.has_value());
        return r.has_value() ? *r : nullptr;
    }

    std::shared_ptr<AudioManager> manager = AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE);
};

std::vector<uint8_t> filled(std::size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
    return v;
}

std::string stdoutOf(const std::function<void()>& f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    lx_common::realtime_log::flush();  // the callback's lines, written by the logger
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// --- the open ------------------------------------------------------------------------------

TEST_F(OutputStream, OpensAnOutputOnlyStreamAsAskedAndStartsIt) {
    Open o;
    o.deviceId = (5LL << 32) | 7;  // only the low 32 bits name the device
    o.sampleRate = 44100;
    o.channels = 1;
    o.frameCount = 256;
    const std::string out = stdoutOf([&] { EXPECT_NE(openOk(o), nullptr); });
    const fake::Host& h = fake::host();
    EXPECT_EQ(h.openCalls, 1);
    ASSERT_TRUE(h.hadOutput);
    EXPECT_FALSE(h.hadInput);
    EXPECT_EQ(h.output.deviceId, 7u);
    EXPECT_EQ(h.output.nChannels, 1u);
    EXPECT_EQ(h.output.firstChannel, 0u);
    EXPECT_EQ(h.format, RTAUDIO_SINT16);
    EXPECT_EQ(h.sampleRate, 44100u);
    EXPECT_EQ(h.askedFrames, 256u);
    ASSERT_TRUE(h.hadOptions);
    EXPECT_EQ(h.optionFlags, 0u);
    EXPECT_EQ(h.optionBuffers, 0u);
    EXPECT_EQ(h.optionName, "");
    EXPECT_EQ(h.optionPriority, 0);
    EXPECT_TRUE(manager->isStreamRunning());
    EXPECT_EQ(out, "The reported device's output latency is 512 sample frames\n");
    manager->closeStream();
    EXPECT_FALSE(manager->isStreamRunning());
}

TEST_F(OutputStream, FormatsMapByTheTableAndAnythingElseIsSint8) {
    const std::pair<int, rtaudio6::RtAudioFormat> table[] = {
        {0, RTAUDIO_SINT8},   {1, RTAUDIO_SINT16},  {2, RTAUDIO_SINT24}, {3, RTAUDIO_SINT32},
        {4, RTAUDIO_FLOAT32}, {5, RTAUDIO_FLOAT64}, {6, RTAUDIO_SINT8},  {-1, RTAUDIO_SINT8}};
    for (const auto& [value, want] : table) {
        Open o;
        o.format = static_cast<AudioFormat>(value);
        ASSERT_NE(openOk(o), nullptr) << value;
        EXPECT_EQ(fake::host().format, want) << value;
        manager->closeStream();
    }
}

TEST_F(OutputStream, BadSizesAreRefusedBeforeAnythingOpens) {
    struct Case {
        int frameCount, maxQueueSize;
        const char* message;
    } cases[] = {
        {480, 0, "maxQueueSize must be superior to zero: 0"},
        {0, 0, "maxQueueSize must be superior to zero: 0"},
        // 0 frames gives a PulseAudio stream that calls back without pause.
        {0, 10, "frameCount must be superior to zero: 0"},
        {-480, 10, "frameCount must be superior to zero: -480"},
        {INT_MIN, 10, "frameCount must be superior to zero: -2147483648"},
        // Millions of frames: a huge buffer per period, and a close that waits for all of it.
        {65537, 10, "frameCount must not exceed 65536: 65537"},
        {INT_MAX, 10, "frameCount must not exceed 65536: 2147483647"},
    };
    const auto live = alloc_hooks::liveObjects();
    for (const auto& c : cases) {
        Open o;
        o.frameCount = c.frameCount;
        o.maxQueueSize = c.maxQueueSize;
        try {
            open(o);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(fake::host().openCalls, 0);
    EXPECT_FALSE(manager->isStreamRunning());
    EXPECT_EQ(alloc_hooks::liveObjects(), live);
}

TEST_F(OutputStream, FailuresComeBackAsErrorValuesAndReleaseTheQueue) {
    const auto live = alloc_hooks::liveObjects();
    {
        fake::host().openResult = rtaudio6::RTAUDIO_INVALID_DEVICE;
        fake::host().errorText = "no such device";
        auto r = open({});
        ASSERT_FALSE(r.has_value());
        ASSERT_TRUE(r.error().lib.has_value());
        EXPECT_FALSE(r.error().nonLib.has_value());
        EXPECT_EQ(r.error().lib->message, "Opening the output stream failed");
        EXPECT_EQ(r.error().lib->errorCode, "RTAUDIO_INVALID_DEVICE");
        EXPECT_EQ(r.error().lib->errorText, "no such device");
        EXPECT_FALSE(manager->isStreamRunning());
    }
    EXPECT_EQ(alloc_hooks::liveObjects(), live);
    {
        fake::reset();
        fake::host().openLeavesNoStream = true;
        auto r = open({});
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().lib.has_value());
        EXPECT_EQ(r.error().nonLib, lx_rtaudio::AudioError::STREAM_NOT_OPEN);
    }
    EXPECT_EQ(alloc_hooks::liveObjects(), live);
    {
        fake::reset();
        fake::host().startResult = rtaudio6::RTAUDIO_SYSTEM_ERROR;
        fake::host().errorText = "cannot start";
        const std::string out = stdoutOf([&] {
            auto r = open({});
            ASSERT_FALSE(r.has_value());
            ASSERT_TRUE(r.error().lib.has_value());
            EXPECT_EQ(r.error().lib->message, "Starting the output stream failed");
            EXPECT_EQ(r.error().lib->errorCode, "RTAUDIO_SYSTEM_ERROR");
            EXPECT_EQ(r.error().lib->errorText, "cannot start");
        });
        EXPECT_EQ(out, "") << "no latency line after a failed start";
        EXPECT_TRUE(fake::host().open) << "the stream stays open";
        EXPECT_FALSE(manager->isStreamRunning());
        // The open stream still points at the queue: the manager keeps it until the close.
        EXPECT_EQ(fake::call(std::vector<uint8_t>(1920).data(), 480), 0);
        manager->closeStream();
    }
    EXPECT_EQ(alloc_hooks::liveObjects(), live);
}

TEST_F(OutputStream, ASecondOpenIsRefusedAndLeavesTheRunningStreamAlone) {
    auto first = openOk();
    first->enqueue(std::vector<uint8_t>(1920, 0x11));
    auto second = open({});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().lib->errorCode, "RTAUDIO_INVALID_USE");
    EXPECT_TRUE(manager->isStreamRunning());
    std::vector<uint8_t> out(1920);
    fake::call(out.data(), 480);
    EXPECT_EQ(out, std::vector<uint8_t>(1920, 0x11)) << "the first stream's queue still plays";
}

TEST_F(OutputStream, AChangedFrameCountIsReportedAndTheOpenGoesOn) {
    fake::host().grantFrames = 1024;
    testing::internal::CaptureStderr();
    auto q = openOk();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Output frame_count differs from requested one: 1024 != 480\n");
    EXPECT_NE(q, nullptr);
}

TEST_F(OutputStream, LatencyLines) {
    const std::pair<long, const char*> table[] = {
        {1, "The reported device's output latency is 1 sample frames\n"},
        {0, "The reported device's output latency is 0 or unavailable\n"},
        {-1, ""},
    };
    for (const auto& [latency, line] : table) {
        fake::reset();
        fake::host().latency = latency;
        EXPECT_EQ(stdoutOf([&] { openOk(); }), line) << latency;
    }
}

// --- the callback --------------------------------------------------------------------------

// The device's buffer, between guard bytes, holding stale bytes from a previous period.
struct DeviceBuffer {
    static constexpr uint8_t kGuard = 0xEE, kStale = 0x77;
    explicit DeviceBuffer(std::size_t n) : bytes(n + 2 * 64, kGuard), size(n) {
        std::memset(data(), kStale, n);
    }
    uint8_t* data() { return bytes.data() + 64; }
    bool guardsIntact() const {
        for (std::size_t i = 0; i < 64; ++i) {
            if (bytes[i] != kGuard || bytes[64 + size + i] != kGuard) return false;
        }
        return true;
    }
    std::vector<uint8_t> bytes;
    std::size_t size;
};

// Whatever the buffer's length and the bufferSize given, the callback fills exactly nFrames x
// channels x bytes per sample: the buffer's bytes cut to that size, then silence.
TEST_F(OutputStream, TheCallbackFillsExactlyTheDevicesBuffer) {
    const std::pair<AudioFormat, std::size_t> formats[] = {{AudioFormat::SINT8, 1},   {AudioFormat::SINT16, 2},
                                                           {AudioFormat::SINT24, 3},  {AudioFormat::SINT32, 4},
                                                           {AudioFormat::FLOAT32, 4}, {AudioFormat::FLOAT64, 8}};
    const long none = -1;  // no buffer offered
    for (const auto& [format, bytes] : formats) {
        for (int channels : {1, 2}) {
            for (unsigned int nFrames : {480u, 1024u, 1u}) {  // 1024: RtAudio changed the frame count
                const std::size_t device = nFrames * channels * bytes;
                for (long length : {none, 0L, 7L, long(device / 2), long(device), long(device + 1), long(3 * device)}) {
                    for (int bufferSize : {INT_MIN, -1, 0, 1920, INT_MAX}) {
                        fake::reset();
                        Open o;
                        o.format = format;
                        o.channels = channels;
                        o.bufferSize = bufferSize;
                        auto q = openOk(o);
                        ASSERT_NE(q, nullptr);
                        const auto data = filled(length < 0 ? 0 : length, 1);
                        if (length != none) q->enqueue(data);
                        DeviceBuffer out(device);
                        ASSERT_EQ(fake::call(out.data(), nFrames), 0);
                        const std::size_t copied = std::min<std::size_t>(data.size(), device);
                        const std::string what = "format " + std::to_string(int(format)) + ", " +
                                                 std::to_string(channels) + " ch, " + std::to_string(nFrames) +
                                                 " frames, buffer " + std::to_string(length) + ", bufferSize " +
                                                 std::to_string(bufferSize);
                        ASSERT_TRUE(out.guardsIntact()) << what;
                        if (copied > 0) ASSERT_EQ(std::memcmp(out.data(), data.data(), copied), 0) << what;
                        for (std::size_t i = copied; i < device; ++i) ASSERT_EQ(out.data()[i], 0) << what << " @" << i;
                    }
                }
            }
        }
    }
}

TEST_F(OutputStream, StatusLinesOnlyForExactlyOneFlag) {
    auto q = openOk();
    const std::pair<rtaudio6::RtAudioStreamStatus, const char*> table[] = {
        {0, ""},
        {RTAUDIO_INPUT_OVERFLOW, "RTAUDIO_INPUT_OVERFLOW occurred\n"},
        {RTAUDIO_OUTPUT_UNDERFLOW, "RTAUDIO_OUTPUT_UNDERFLOW occurred\n"},
        {RTAUDIO_INPUT_OVERFLOW | RTAUDIO_OUTPUT_UNDERFLOW, ""},
    };
    std::vector<uint8_t> out(1920);
    for (const auto& [status, line] : table) {
        for (bool withBuffer : {false, true}) {
            if (withBuffer) q->enqueue(std::vector<uint8_t>(1920, 1));
            EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(fake::call(out.data(), 480, status), 0); }), line) << status;
        }
    }
}

TEST_F(OutputStream, ASlowCallbackWithABufferSaysHowLongItTook) {
    constexpr unsigned int kFrames = 16u << 20;  // 64 MiB of 16-bit stereo: well over 1 ms to copy
    auto q = openOk();
    std::vector<uint8_t> out(std::size_t{kFrames} * 4);
    EXPECT_EQ(stdoutOf([&] { fake::call(out.data(), kFrames); }), "") << "silence is not timed";
    q->enqueue(std::vector<uint8_t>(out.size(), 3));
    EXPECT_THAT(stdoutOf([&] { fake::call(out.data(), kFrames); }),
                testing::MatchesRegex("output_callback took [0-9]+\\.[0-9][0-9][0-9][0-9][0-9][0-9] ms \n"));
}

// minQueueSize 3: silence until an offer finds 3 waiting, then every buffer in offer order.
TEST_F(OutputStream, HoldsUntilTheMinimumThenPlaysInOfferOrder) {
    Open o;
    o.minQueueSize = 3;
    auto q = openOk(o);
    std::vector<uint8_t> out(1920);
    auto play = [&] {
        fake::call(out.data(), 480);
        return out[0];
    };
    for (uint8_t mark = 1; mark <= 3; ++mark) {
        q->enqueue(std::vector<uint8_t>(1920, mark));
        EXPECT_EQ(play(), 0) << "holding after offer " << int(mark);
    }
    const auto first = q->getStats();
    EXPECT_EQ(first.maxQueueSize, 3);
    EXPECT_EQ(first.queueSize, 3);
    EXPECT_EQ(first.discardedBufferCount, 0);
    const auto again = q->getStats();  // the peak and the drops were reset by the first read
    EXPECT_EQ(again.maxQueueSize, 0);
    EXPECT_EQ(again.queueSize, 3);
    EXPECT_EQ(again.discardedBufferCount, 0);

    q->enqueue(std::vector<uint8_t>(1920, 4));  // finds 3: holding ends
    for (uint8_t mark = 1; mark <= 4; ++mark) EXPECT_EQ(play(), mark);
    EXPECT_EQ(play(), 0);
}

// A negative minQueueSize is an enormous minimum: holding never ends.
TEST_F(OutputStream, ANegativeMinimumHoldsForEver) {
    Open o;
    o.minQueueSize = -1;
    o.maxQueueSize = -1;  // and a negative maximum never drops
    auto q = openOk(o);
    std::vector<uint8_t> out(1920, 9);
    for (int i = 0; i < 50; ++i) {
        q->enqueue(std::vector<uint8_t>(1920, 1));
        fake::call(out.data(), 480);
        ASSERT_EQ(out, std::vector<uint8_t>(1920, 0));
    }
    EXPECT_EQ(q->getStats().queueSize, 50);
}

// --- lifetime ------------------------------------------------------------------------------

// RtAudio holds a plain pointer: the application's release of the queue while the stream plays
// must not free it under the callback (AddressSanitizer sees it if it does).
TEST_F(OutputStream, TheQueueOutlivesTheApplicationsShareUntilTheStreamCloses) {
    fake::host().deviceThread = true;
    auto q = openOk();
    std::weak_ptr<AudioOutputQueue> weak = q;
    for (int i = 0; i < 20; ++i) q->enqueue(std::vector<uint8_t>(1920, 5));
    q.reset();
    const auto seen = fake::host().deviceCallbacks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(fake::host().deviceCallbacks.load(), seen);
    EXPECT_FALSE(weak.expired());
    manager->closeStream();
    EXPECT_TRUE(weak.expired());
}

TEST_F(OutputStream, DestroyingTheManagerClosesTheStreamBeforeItReleasesTheQueue) {
    fake::host().deviceThread = true;
    auto q = openOk();
    std::weak_ptr<AudioOutputQueue> weak = q;
    q.reset();
    std::this_thread::sleep_for(20ms);
    manager.reset();
    EXPECT_FALSE(fake::host().open);
    EXPECT_TRUE(weak.expired());
}

TEST_F(OutputStream, OffersAfterTheCloseAreKeptAndFreedWithTheQueue) {
    const auto live = alloc_hooks::liveObjects();
    {
        auto q = openOk();
        manager->closeStream();
        for (int i = 0; i < 5; ++i) q->enqueue(std::vector<uint8_t>(1920, 1));
        EXPECT_EQ(q->getStats().queueSize, 5);
    }
    EXPECT_EQ(alloc_hooks::liveObjects(), live);
}

// --- real time -----------------------------------------------------------------------------

// While the application offers (allocating, and reusing spent buffers) the device thread plays:
// its callbacks allocate, free and lock nothing.
TEST_F(OutputStream, TheCallbackAllocatesFreesAndLocksNothing) {
    fake::host().deviceThread = true;
    Open o;
    o.minQueueSize = 2;
    o.maxQueueSize = 50;
    auto q = openOk(o);
    const std::vector<uint8_t> data(1920, 0x42);
    uint64_t offers = 0;
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) {
        if (q->getStats().queueSize < 8) {
            q->enqueue(data);
            ++offers;
        }
        std::this_thread::sleep_for(100us);
    }
    manager->closeStream();
    const fake::Host& h = fake::host();
    EXPECT_GT(h.deviceCallbacks.load(), 100u);
    EXPECT_GT(offers, 100u);
    EXPECT_EQ(h.deviceAllocations.load(), 0u);
    EXPECT_EQ(h.deviceFrees.load(), 0u);
    EXPECT_EQ(h.deviceLocks.load(), 0u);
}

// The same with a voice processor attached, taking every block the device gets as the echo's
// reference (mixed from stereo, resampled from 44.1 kHz): nothing allocated, freed or locked.
TEST_F(OutputStream, WithAVoiceProcessorAttachedTheCallbackAllocatesFreesAndLocksNothing) {
    fake::host().deviceThread = true;
    auto processor = lx_voice::VoiceProcessor::create(16000, 1);
    processor->setEchoCancellation(true);
    manager->setVoiceProcessor(processor);
    Open o;
    o.sampleRate = 44100;
    o.frameCount = 441;
    o.bufferSize = 441 * 4;
    o.maxQueueSize = 50;
    auto q = openOk(o);
    const std::vector<uint8_t> data(441 * 4, 0x42);
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) {
        if (q->getStats().queueSize < 8) q->enqueue(data);
        std::this_thread::sleep_for(100us);
    }
    manager->closeStream();
    const fake::Host& h = fake::host();
    EXPECT_GT(h.deviceCallbacks.load(), 100u);
    EXPECT_EQ(h.deviceAllocations.load(), 0u);
    EXPECT_EQ(h.deviceFrees.load(), 0u);
    EXPECT_EQ(h.deviceLocks.load(), 0u);
    // The blocks reached the processor (no capture takes them in, so its ring filled and the rest were counted as lost).
    EXPECT_GT(processor->getStats().renderBlocksDropped, 0);
}

// Regression: the callback wrote its status lines to stdout itself, so once a pipe on stdout was
// full and nobody read it, each callback blocked in the write and playback stopped. Now the
// logger thread blocks instead; the callbacks go on, allocating and locking nothing, and drop the
// lines the queue has no room for.
TEST_F(OutputStream, AFullStdoutPipeNobodyReadsDoesNotStopTheCallbacks) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int capacity = fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);  // full after some 120 lines
    ASSERT_GT(capacity, 0);
    std::fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    ASSERT_GE(savedStdout, 0);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[1]);

    fake::Host& h = fake::host();
    h.deviceThread = true;
    h.deviceThreadStatus = RTAUDIO_OUTPUT_UNDERFLOW;  // a line on every callback
    const uint64_t droppedBefore = lx_common::realtime_log::dropped();
    auto q = openOk();
    // Far more lines than the pipe and the queue (1024 lines) hold together.
    constexpr uint64_t kCallbacks = 3000;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (h.deviceCallbacks.load() < kCallbacks && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const uint64_t reached = h.deviceCallbacks.load();
    int waiting = 0;  // what the logger thread wrote by itself, before anyone flushed
    ioctl(pipeFds[0], FIONREAD, &waiting);

    // Now read the pipe, close the stream, write what is still queued, and give stdout back.
    std::string text;
    std::thread reader([&] {
        char chunk[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    });
    manager->closeStream();
    lx_common::realtime_log::flush();
    std::fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);  // the pipe's last write end goes: the reader sees its end
    close(savedStdout);
    reader.join();
    close(pipeFds[0]);

    EXPECT_GE(reached, kCallbacks) << "the callbacks stalled behind the full pipe";
    EXPECT_GT(waiting, capacity / 2) << "the logger thread did not fill the pipe";
    const uint64_t dropped = lx_common::realtime_log::dropped() - droppedBefore;
    EXPECT_GT(dropped, 0u) << "the queue never filled: the pipe did not hold the logger up";
    EXPECT_EQ(h.deviceAllocations.load(), 0u);
    EXPECT_EQ(h.deviceLocks.load(), 0u);
    // Every line either written whole, in full, or counted as dropped; the open's own line first.
    const uint64_t callbacks = h.deviceCallbacks.load();
    ASSERT_GT(callbacks, dropped);
    std::string expected = "The reported device's output latency is 512 sample frames\n";
    for (uint64_t i = 0; i < callbacks - dropped; ++i) expected += "RTAUDIO_OUTPUT_UNDERFLOW occurred\n";
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected) << "the written lines are not whole underflow lines";
}

}  // namespace
