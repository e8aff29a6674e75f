// The capture state on host threads that the tests start themselves, with a stand-in virtual
// machine (fake_jni): attach on the first callback, the thread-exit action, the dead state,
// nested attaches, the bounds of the copy, a throwing listener, allocations after the first
// callback, the manager's refusals that come before RtAudio, and a listener that closes its own
// stream.
#include "common/RealtimeLog.hpp"
#include "fake_jni.hpp"
#include "queue/alloc_hooks.hpp"
#include "rtaudio/AudioManager.hpp"
#include "rtaudio/InputStream.hpp"
#include "voice/VoiceProcessorImpl.hpp"

#include <Marshal.hpp>
#include <djinni_support.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using lx_rtaudio::InputCallbackData;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Sanitizer builds: RtAudio, libpulse and libjack keep blocks for the life of the process, and
// ThreadSanitizer sees their uninstrumented internals only through their mutex calls.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    // LeakSanitizer matches its suppressions against the frames of an allocation's stack, so the
    // stack must be complete. The slower unwinder gets through libraries built without frame
    // pointers, where the fast one may stop early.
    return "fast_unwind_on_malloc=0";
}
// The sanitizer runtimes find these hooks by name, hence the C linkage and the default visibility.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    // The noise suppressor's library keeps a per-thread FFT planner it never frees (see tests/noise).
    return "leak:librtaudio.so\nleak:libpulse.so\nleak:libjack.so\nleak:generic_singleton::thread_local_static_anymap\n";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    // The patterns match as substrings. libpulsecommon carries its version inside its file name,
    // before the .so, so it is listed without the ending.
    return "race:libpulse.so\nrace:libpulsecommon\nrace:librtaudio.so\nrace:libjack.so\n";
}

namespace {

// Filler for bytes that a callback must leave alone. It differs from 0, which the callback writes
// where input is missing, and from the first 84 bytes of ramp() (1 to 84), so an untouched byte
// can be told from a zeroed or a copied one. The checked copies are at most 40 bytes long.
constexpr uint8_t kGuard = 0x55;

// The count is a plain int: the tests read it on the thread that ran the callback or after joining
// that thread.
struct CountingListener : lx_rtaudio::AudioInputListener {
    int calls = 0;
    void onInputAvailable() override { ++calls; }
};

// Counts before it throws, so the count shows whether the callback goes on calling a listener that
// has already failed.
struct ThrowingListener : lx_rtaudio::AudioInputListener {
    int calls = 0;
    void onInputAvailable() override {
        ++calls;
        throw std::runtime_error("listener fault");
    }
};

// A listener proxy of the bridge over a fake Java object: the path of a real Java listener.
struct FakeJavaProxy final : djinni::JavaProxyBase, lx_rtaudio::AudioInputListener {
    FakeJavaProxy(fakejni::FakeJavaListener& l) : JavaProxyBase(fakejni::env(), fakejni::object(l), 1) {}
    // No method id is looked up: the fake listener has a single method, so any non-null pointer
    // serves, here the proxy's own address and in SelfClosingProxy the value 1.
    void onInputAvailable() override { callVoidMethod(reinterpret_cast<jmethodID>(this)); }
};

// Drives the real callback function without a device. The fake machine's counters live for the
// whole process and are not set back between tests, so the tests compare differences: attaches and
// detaches against the values noted in SetUp, global references against a value each test reads
// itself.
class InputStream : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fakejni::attachThisThread();  // the test's thread plays the application's Java thread
        djinni::jniInit(fakejni::vm());
        // Converted once here, so that what the bridge builds on its first conversion exists
        // before a test takes its base counts.
        fakejni::FakeBuffer warmUp{std::vector<uint8_t>(8), 8};
        djinni::NativeDataRef::toCpp(fakejni::env(), fakejni::object(warmUp));  // builds the class information
    }

    // A test may end with a failing result still set, as the failed detach test does, so each test
    // starts by putting the results back to JNI_OK before it notes the counters.
    void SetUp() override {
        auto& c = fakejni::counters();
        c.attachResult = JNI_OK;
        c.detachResult = JNI_OK;
        c.getJavaVMResult = JNI_OK;
        baseDetaches = c.detaches.load();
        baseDaemonAttaches = c.daemonAttaches.load();
    }

    // A capture state over `buffer` as openInputStream makes one.
    static std::shared_ptr<InputCallbackData> state(fakejni::FakeBuffer& buffer,
                                                    std::shared_ptr<lx_rtaudio::AudioInputListener> listener,
                                                    int bufferSize, size_t frameBytes) {
        // The FakeBuffer's address plays the Java object, so the buffer must outlive the state.
        // The DataRef holds a global reference, which the tests on releasing count.
        auto ref = std::make_shared<djinni::DataRef>(djinni::NativeDataRef::toCpp(fakejni::env(), fakejni::object(buffer)));
        return std::make_shared<InputCallbackData>(std::move(listener), std::move(ref), bufferSize, frameBytes);
    }

    // `bytes` is what the test owns and `capacity` what the buffer reports. With 128 and 64, a
    // write past the reported end lands in bytes 64 to 127 and shows up as a changed guard byte
    // instead of damaging the heap.
    static fakejni::FakeBuffer guarded(size_t bytes, jlong capacity) {
        return fakejni::FakeBuffer{std::vector<uint8_t>(bytes, kGuard), capacity};
    }

    // Runs `body` on a new thread, which then ends: its exit actions have run when this returns.
    template <class F>
    static void onHostThread(F&& body) {
        // The join also orders memory: what the body and the exit actions wrote to plain ints,
        // strings and vectors can be read by the caller without locks. An ASSERT inside the body
        // leaves just the body, not the test.
        std::thread t(std::forward<F>(body));
        t.join();
    }

    // Calls the function that RtAudio would call, with no output buffer and stream time 0. RtAudio
    // hands the user data over as void*, so it must point to an InputCallbackData exactly. The
    // result is RtAudio's: 0 lets the stream go on, 2 aborts it.
    static int callback(InputCallbackData& s, const void* input, unsigned int frames,
                        rtaudio6::RtAudioStreamStatus status = 0) {
        return lx_rtaudio::inputStreamCallback()(nullptr, const_cast<void*>(input), frames, 0.0, status, &s);
    }

    int detachesSinceSetUp() const { return fakejni::counters().detaches - baseDetaches; }
    // The counter goes up for a refused attach too: one failure followed by one success gives 2.
    int daemonAttachesSinceSetUp() const { return fakejni::counters().daemonAttaches - baseDaemonAttaches; }

    int baseDetaches = 0;
    int baseDaemonAttaches = 0;
};

// Bytes 1, 2, 3 and so on, wrapping to 0 at index 255. Neighbours differ, so a copy from a wrong
// offset is noticed, and the first 255 bytes hold no 0 that could pass for a zeroed byte.
std::vector<uint8_t> ramp(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i + 1);
    return v;
}

TEST_F(InputStream, FirstCallbackAttachesOnceAsADaemonAndEveryCallbackCopiesBufferSizeBytes) {
    auto buffer = guarded(64, 64);
    auto listener = std::make_shared<CountingListener>();
    auto s = state(buffer, listener, 16, 4);
    const auto input = ramp(32);  // 8 frames of 2 x 16 bits
    onHostThread([&] {
        // The 8 frames deliver 32 bytes, but the state was made for 16, so the rest of the input
        // must not reach the buffer. Putting the guard back at the end of each round makes the
        // next round prove its own copy.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(0, callback(*s, input.data(), 8));
            EXPECT_TRUE(djinni::jniThreadAttachedByRuntime());
            EXPECT_TRUE(fakejni::thisThreadAttached());
            for (size_t b = 0; b < 64; ++b) ASSERT_EQ(b < 16 ? input[b] : kGuard, buffer.bytes[b]) << "byte " << b;
            std::fill_n(buffer.bytes.begin(), 16, kGuard);
        }
    });
    EXPECT_EQ(3, listener->calls);
    EXPECT_EQ(1, daemonAttachesSinceSetUp());
    // Compared with 0 and not with a base value, so an ordinary attach by any test that ran
    // earlier in this process fails here as well.
    EXPECT_EQ(0, fakejni::counters().attaches.load()) << "attached as an ordinary thread";
    EXPECT_EQ(1, detachesSinceSetUp()) << "detached when the thread ended";
    // The state's exit action ran when the host thread ended, and it marks the state dead although
    // the test still holds it.
    EXPECT_TRUE(s->isDestroyed());
}

TEST_F(InputStream, TheCopyNeverExceedsWhatTheDeviceDeliveredNorTheBuffer) {
    struct Case {
        const char* what;
        int bufferSize;
        jlong capacity;
        unsigned int frames;  // of 4 bytes each
        bool nullInput;
        size_t copied, zeroed;
    };
    // The expected numbers follow one rule: the target is the smaller of bufferSize and the
    // capacity, the copy is the smaller of that and frames times 4, and the remainder of the
    // target is zeroed. Two frames into 16 bytes give 8 copied and 8 zeroed; bufferSize 100 with
    // capacity 40 and 400 bytes delivered gives 40 copied and none zeroed.
    const Case cases[] = {
        {"the device delivered fewer frames than asked for", 16, 64, 2, false, 8, 8},
        {"the device delivered more", 16, 64, 100, false, 16, 0},
        {"bufferSize 0", 0, 64, 8, false, 0, 0},
        {"no input", 16, 64, 8, true, 0, 16},
        {"bufferSize past the buffer's end", 100, 40, 100, false, 40, 0},
    };
    // As long as the largest delivery, 100 frames of 4 bytes, so the frame count passed to the
    // callback is true of the memory behind it.
    const auto input = ramp(400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto buffer = guarded(128, c.capacity);
        auto listener = std::make_shared<CountingListener>();
        // Each case needs its own state, since a state dies with the host thread that first ran
        // it.
        auto s = state(buffer, listener, c.bufferSize, 4);
        onHostThread([&] { EXPECT_EQ(0, callback(*s, c.nullInput ? nullptr : input.data(), c.frames)); });
        EXPECT_EQ(1, listener->calls);
        for (size_t b = 0; b < buffer.bytes.size(); ++b) {
            // Three regions in order: copied input, zeros up to the target, then guard bytes,
            // which run on past the reported capacity to the end of the 128 bytes.
            const uint8_t expected = b < c.copied ? input[b] : b < c.copied + c.zeroed ? 0 : kGuard;
            ASSERT_EQ(expected, buffer.bytes[b]) << "byte " << b;
        }
    }
}

TEST_F(InputStream, OverflowAndUnderflowEachWriteTheirLineAndBothAtOnceWriteNone) {
    const struct {
        rtaudio6::RtAudioStreamStatus status;
        const char* line;
    } cases[] = {{0, ""},
                 {RTAUDIO_INPUT_OVERFLOW, "RTAUDIO_INPUT_OVERFLOW occurred\n"},
                 {RTAUDIO_OUTPUT_UNDERFLOW, "RTAUDIO_OUTPUT_UNDERFLOW occurred\n"},
                 {RTAUDIO_INPUT_OVERFLOW | RTAUDIO_OUTPUT_UNDERFLOW, ""}};
    auto buffer = guarded(64, 64);
    auto listener = std::make_shared<CountingListener>();
    auto s = state(buffer, listener, 16, 4);
    const auto input = ramp(32);
    onHostThread([&] {
        // Done before any capture begins, so that each case below sees just the output of its own
        // status.
        callback(*s, input.data(), 8);  // attaches
        for (const auto& c : cases) {
            CaptureStdout();
            EXPECT_EQ(0, callback(*s, input.data(), 8, c.status)) << c.status;
            // The callback's lines go through the realtime log. Without the flush a line could
            // miss its own capture and turn up in the next case's.
            lx_common::realtime_log::flush();
            EXPECT_EQ(c.line, GetCapturedStdout()) << c.status;
        }
    });
    // One attaching call and one for each of the four cases: the listener is called whatever the
    // status says.
    EXPECT_EQ(5, listener->calls);
}

TEST_F(InputStream, AfterTheAttachingThreadEndedTheNextCallbackAbortsWithoutCallingTheListener) {
    auto buffer = guarded(64, 64);
    auto listener = std::make_shared<CountingListener>();
    auto s = state(buffer, listener, 16, 4);
    const auto input = ramp(32);
    onHostThread([&] { EXPECT_EQ(0, callback(*s, input.data(), 8)); });
    ASSERT_TRUE(s->isDestroyed());

    // The first callback wrote 16 bytes. Restoring the guard makes any write by the dead state
    // visible.
    std::fill(buffer.bytes.begin(), buffer.bytes.end(), kGuard);
    onHostThread([&] {  // the host moved the stream to a new thread
        CaptureStdout();
        EXPECT_EQ(2, callback(*s, input.data(), 8));
        lx_common::realtime_log::flush();
        EXPECT_EQ("Callback destroyed, probably due to a device change\n", GetCapturedStdout());
        // The dead state is noticed before any attach is tried: the new thread stays unattached
        // and the attach count below is still 1.
        EXPECT_FALSE(fakejni::thisThreadAttached());
    });
    EXPECT_EQ(1, listener->calls);
    EXPECT_EQ(1, daemonAttachesSinceSetUp());
    for (uint8_t b : buffer.bytes) ASSERT_EQ(kGuard, b) << "a dead state wrote the buffer";
}

TEST_F(InputStream, AFailedAttachAbortsTheCallbackAndTheNextCallbackTriesAgain) {
    auto buffer = guarded(64, 64);
    auto listener = std::make_shared<CountingListener>();
    auto s = state(buffer, listener, 16, 4);
    const auto input = ramp(32);
    onHostThread([&] {
        // JNI_ENOMEM is -4, the number in the expected line.
        fakejni::counters().attachResult = JNI_ENOMEM;
        CaptureStderr();
        EXPECT_EQ(2, callback(*s, input.data(), 8));
        lx_common::realtime_log::flush();
        EXPECT_EQ("AttachCurrentThread failed in callback: -4\n", GetCapturedStderr());
        EXPECT_FALSE(fakejni::thisThreadAttached());
        EXPECT_EQ(0, listener->calls);

        fakejni::counters().attachResult = JNI_OK;
        // The same state is used again: a failed attach ends that callback with 2 but does not
        // mark the state dead, unlike the end of its thread.
        EXPECT_EQ(0, callback(*s, input.data(), 8));
        EXPECT_EQ(1, listener->calls);
    });
    EXPECT_EQ(2, daemonAttachesSinceSetUp());
    // Just the attach that succeeded registers a detach, so two attempts lead to one.
    EXPECT_EQ(1, detachesSinceSetUp());
}

TEST_F(InputStream, AFailedDetachIsReportedAndTheStateIsDeadAnyway) {
    auto buffer = guarded(64, 64);
    auto s = state(buffer, std::make_shared<CountingListener>(), 16, 4);
    const auto input = ramp(32);
    fakejni::counters().detachResult = JNI_EDETACHED;
    // The capture starts before the host thread does, because the detach, and with it the report,
    // comes after the body has returned. The line is expected without a flush of the realtime log.
    CaptureStderr();
    onHostThread([&] { EXPECT_EQ(0, callback(*s, input.data(), 8)); });
    EXPECT_EQ("DetachCurrentThread failed: -2\n", GetCapturedStderr());
    EXPECT_TRUE(s->isDestroyed());
}

// The exit actions are the bridge's: the capture states' and anyone else's run last added
// first, all of them before the bridge's one detach.
TEST_F(InputStream, TwoStatesOnOneThreadDieInReverseOrderAndTheThreadIsDetachedOnceAfterEveryExitAction) {
    auto bufferA = guarded(64, 64), bufferB = guarded(64, 64);
    auto a = state(bufferA, std::make_shared<CountingListener>(), 16, 4);
    auto b = state(bufferB, std::make_shared<CountingListener>(), 16, 4);
    const auto input = ramp(32);
    std::vector<std::string> seen;  // written by the exit actions, in the order they run
    // Builds an exit action that records, at the moment it runs, which states are dead and how
    // many detaches there have been. It holds the locals by reference, which works because
    // onHostThread joins before they go out of scope.
    auto note = [&](const char* name) {
        return [&, name] {
            seen.push_back(std::string(name) + " a=" + (a->isDestroyed() ? "dead" : "live") +
                           " b=" + (b->isDestroyed() ? "dead" : "live") + " detaches=" +
                           std::to_string(detachesSinceSetUp()));
        };
    };
    // The first callback of each state registers that state's own exit action, so the thread ends
    // up with five: first, a's, middle, b's, last. Run backwards, "last" sees both states alive, b
    // dies, "middle" sees b dead, a dies, and "first" sees both dead with the detach still to
    // come.
    onHostThread([&] {
        djinni::jniAtThreadExit(note("first"));
        EXPECT_EQ(0, callback(*a, input.data(), 8));
        djinni::jniAtThreadExit(note("middle"));
        EXPECT_EQ(0, callback(*b, input.data(), 8));
        djinni::jniAtThreadExit(note("last"));
    });
    const std::vector<std::string> expected = {"last a=live b=live detaches=0", "middle a=live b=dead detaches=0",
                                               "first a=dead b=dead detaches=0"};
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(1, daemonAttachesSinceSetUp()) << "the second state found the thread attached";
    EXPECT_EQ(1, detachesSinceSetUp());
}

TEST_F(InputStream, AListenerExceptionStaysInTheCallbackIsReportedOnceAndTheStreamGoesOn) {
    fakejni::FakeJavaListener javaListener{nullptr, true};
    auto buffer = guarded(64, 64);
    auto native = std::make_shared<ThrowingListener>();
    // The two states cover both ways a fault arrives: as a pending Java exception behind the
    // proxy, and as a C++ exception thrown straight out of the listener.
    auto viaJava = state(buffer, std::make_shared<FakeJavaProxy>(javaListener), 16, 4);
    auto viaNative = state(buffer, native, 16, 4);
    const auto input = ramp(32);
    onHostThread([&] {
        for (InputCallbackData* s : {viaJava.get(), viaNative.get()}) {
            CaptureStderr();
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(0, callback(*s, input.data(), 8));
                EXPECT_FALSE(fakejni::exceptionPending()) << "a Java exception left pending";
                // A capture thread does not return into Java, where the machine would drop local
                // references by itself, so each callback has to pop the frame it pushed, also when
                // the listener throws.
                EXPECT_EQ(0, fakejni::localFrameDepth());
            }
            lx_common::realtime_log::flush();
            // Three throws give one line, and the second state on the same thread writes it again:
            // the report is limited for each state, not for the process.
            EXPECT_EQ("AudioInputListener.onInputAvailable threw an exception; the stream goes on\n",
                      GetCapturedStderr());
        }
    });
    EXPECT_EQ(3, native->calls);
}

TEST_F(InputStream, AfterTheFirstCallbackACallbackAllocatesNothing) {
    int javaCalls = 0;
    fakejni::FakeJavaListener javaListener{[&] { ++javaCalls; }, false};
    auto buffer = guarded(4096, 4096);
    // 3840 bytes are 480 frames of 8 bytes, so a full block fills the target exactly.
    auto s = state(buffer, std::make_shared<FakeJavaProxy>(javaListener), 3840, 8);
    const auto input = ramp(3840);
    uint64_t allocations = 0;
    onHostThread([&] {
        callback(*s, input.data(), 480);  // attaches and registers the exit action: allocates
        const uint64_t before = alloc_hooks::allocations();
        // The mix takes the callback through its different branches: odd rounds deliver the full
        // 480 frames, even rounds 100 frames, which is 800 bytes copied and 3040 zeroed, and every
        // hundredth round (ten in all) reports an overflow, so writing to the realtime log is held
        // to the same rule.
        for (int i = 0; i < 1000; ++i) callback(*s, input.data(), i % 2 ? 480 : 100, i % 100 == 0 ? RTAUDIO_INPUT_OVERFLOW : 0);
        allocations = alloc_hooks::allocations() - before;
    });
    EXPECT_EQ(0u, allocations);
    EXPECT_EQ(1001, javaCalls);
}

// The same with a voice processor attached, every stage on (stereo 16-bit at 48 kHz, 480 frames a
// callback, as the state above delivers).
TEST_F(InputStream, WithAVoiceProcessorAttachedACallbackAfterTheFirstAllocatesNothing) {
    int javaCalls = 0;
    fakejni::FakeJavaListener javaListener{[&] { ++javaCalls; }, false};
    auto buffer = guarded(4096, 4096);
    auto s = state(buffer, std::make_shared<FakeJavaProxy>(javaListener), 3840, 8);  // 8 bytes a frame
    auto processor = std::make_shared<lx_voice::VoiceProcessorImpl>(48000, 2);
    processor->setEchoCancellation(true);
    processor->setNoiseSuppression(true);
    processor->setGainControl(true, -26);
    // Two channels of 32-bit samples make the 8 bytes a frame given to the state, and 480 frames
    // make its 3840 bytes. The processor is attached before the first callback, so that its
    // warm-up falls outside the counted calls.
    s->attachVoice(processor->attachCapture(lx_voice::StreamFormat{48000, 2, lx_voice::SampleFormat::S32}, 480, 0));
    std::vector<uint8_t> input(3840);
    // A varying byte pattern (index 8 gives 131, index 16 gives 262, cut to 6), so that the stages
    // work on a signal and not on silence.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>((i * 131) >> 3);
    uint64_t allocations = 0;
    onHostThread([&] {
        callback(*s, input.data(), 480);  // attaches, registers the exit action, warms the suppressor: allocates
        const uint64_t before = alloc_hooks::allocations();
        for (int i = 0; i < 1000; ++i) callback(*s, input.data(), 480);
        allocations = alloc_hooks::allocations() - before;
    });
    EXPECT_EQ(0u, allocations);
    EXPECT_EQ(1001, javaCalls);
    // The attaching callback is processed too: 1 + 1000 blocks, one for each callback.
    EXPECT_EQ(1001, processor->getStats().captureBlocks);
}

TEST_F(InputStream, ClosingReleasesTheListenerAndBufferEvenWhileTheCaptureThreadLivesOn) {
    fakejni::FakeJavaListener javaListener{nullptr, false};
    auto buffer = guarded(64, 64);
    const int refsBefore = fakejni::counters().liveGlobalRefs;
    auto s = state(buffer, std::make_shared<FakeJavaProxy>(javaListener), 16, 4);
    EXPECT_EQ(refsBefore + 2, fakejni::counters().liveGlobalRefs) << "the buffer's and the listener's";
    std::weak_ptr<InputCallbackData> weak = s;
    const auto input = ramp(32);

    // A capture thread that outlives the stream: it holds the exit action until it ends.
    std::promise<void> called, closed;
    // The two promises set the order: the callback is over before the test releases the state, and
    // the thread cannot end before the references have been checked. The thread does not touch `s`
    // after the first promise, so the test may reset it.
    std::thread host([&] {
        EXPECT_EQ(0, callback(*s, input.data(), 8));
        called.set_value();
        closed.get_future().wait();
    });
    called.get_future().wait();
    // Drops the listener and the buffer while the state object itself lives on; the reset after it
    // gives up the test's own share, leaving the one held by the exit action.
    s->release();  // what the manager does once the stream is closed
    s.reset();
    EXPECT_EQ(refsBefore, fakejni::counters().liveGlobalRefs) << "released at close, not at thread end";
    EXPECT_FALSE(weak.expired()) << "the exit action still needs the state";
    closed.set_value();
    host.join();
    EXPECT_TRUE(weak.expired()) << "freed once its exit action ran";
    EXPECT_EQ(1, detachesSinceSetUp());
}

TEST_F(InputStream, AThousandStatesEachAttachedAndReleasedLeaveNoMemoryAndNoGlobalReferenceBehind) {
    fakejni::FakeJavaListener javaListener{nullptr, false};
    auto buffer = guarded(1920, 1920);
    const auto input = ramp(1920);
    // One whole life of a state: made, attached by its first callback, killed by the end of its
    // thread, released, and freed when `s` goes out of scope.
    auto cycle = [&] {
        auto s = state(buffer, std::make_shared<FakeJavaProxy>(javaListener), 1920, 4);
        onHostThread([&] { callback(*s, input.data(), 480); });  // attach, exit action, detach
        s->release();                                            // what closing the stream does
    };
    cycle();  // the first one builds what lives for the whole process
    // Base values are taken after the first cycle, so a growth of even one object or reference a
    // cycle would show as 1000 in the comparison.
    const int64_t liveBefore = alloc_hooks::liveObjects();
    const int refsBefore = fakejni::counters().liveGlobalRefs;
    for (int i = 0; i < 1000; ++i) cycle();
    EXPECT_EQ(liveBefore, alloc_hooks::liveObjects()) << "native objects left behind";
    EXPECT_EQ(refsBefore, fakejni::counters().liveGlobalRefs);
    // The first cycle counts here, since the base for detaches dates from SetUp.
    EXPECT_EQ(1001, detachesSinceSetUp());
}

TEST_F(InputStream, OpenRefusesArgumentsThatWouldWriteOutsideTheBufferBeforeAnythingOpens) {
    auto manager = lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE);
    auto writable = guarded(64, 64);
    auto readOnly = guarded(64, 64);
    readOnly.readOnly = true;
    const djinni::DataRef w = djinni::NativeDataRef::toCpp(fakejni::env(), fakejni::object(writable));
    const djinni::DataRef r = djinni::NativeDataRef::toCpp(fakejni::env(), fakejni::object(readOnly));
    auto listener = std::make_shared<CountingListener>();
    // Each case breaks one rule and keeps the others: 65 is a single byte over the capacity of 64,
    // and the read-only buffer comes with a size that would fit. The messages are compared in
    // full, so a refusal for another reason fails.
    const struct {
        const djinni::DataRef& buffer;
        int bufferSize;
        std::shared_ptr<lx_rtaudio::AudioInputListener> listener;
        const char* message;
    } cases[] = {
        {w, -1, listener, "openInputStream: bufferSize must not be negative, got -1"},
        {w, 65, listener, "openInputStream: bufferSize 65 exceeds the buffer's capacity of 64 bytes"},
        {r, 16, listener, "openInputStream: the buffer is read-only; capture writes into it"},
        {w, 16, nullptr, "openInputStream: the listener must not be null"},
    };
    for (const auto& c : cases) {
        try {
            manager->openInputStream(1, 48000, 2, lx_rtaudio::AudioFormat::SINT16, c.buffer, c.bufferSize, 480,
                                     c.listener);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(c.message, e.what());
        }
        EXPECT_FALSE(manager->isStreamRunning());
    }
}

// The fault: capture took any frameCount. 0 opened a stream that called back thousands of times a
// second with one frame and zeros, -1 ended in std::bad_alloc, and large counts wrapped the
// server's 32-bit buffer sizes. Playback's range holds for capture too, checked before anything
// opens.
TEST_F(InputStream, AFrameCountOutsideOneTo65536IsRefusedBeforeAnythingOpens) {
    auto manager = lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE);
    auto writable = guarded(64, 64);
    const djinni::DataRef w = djinni::NativeDataRef::toCpp(fakejni::env(), fakejni::object(writable));
    auto listener = std::make_shared<CountingListener>();
    // Both values next to the accepted range and the two ends of int, where arithmetic on the
    // count before the check would overflow.
    for (const int frames : {0, -1, 65537, INT32_MIN, INT32_MAX}) {
        try {
            manager->openInputStream(1, 48000, 2, lx_rtaudio::AudioFormat::SINT16, w, 16, frames, listener);
            ADD_FAILURE() << "frameCount " << frames << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ("openInputStream: frameCount must be 1 to 65536, got " + std::to_string(frames), e.what());
        }
        EXPECT_FALSE(manager->isStreamRunning());
        // -1 is what the manager reports while no stream is open.
        EXPECT_EQ(-1, manager->getStreamLatency()) << "a stream was opened";
    }
    // The bounds themselves pass the check (device 1 is no capture device: the open's error).
    for (const int frames : {1, 65536}) {
        std::optional<lx_rtaudio::AudioErrorWrapper> error;
        EXPECT_NO_THROW(error = manager->openInputStream(1, 48000, 2, lx_rtaudio::AudioFormat::SINT16, w, 16, frames,
                                                         listener))
            << frames;
        // Called whatever the open returned, so the next round starts without a stream.
        manager->closeStream();
    }
    EXPECT_EQ(0, listener->calls);
}

TEST_F(InputStream, WithoutAVirtualMachineOpenReportsJvmUnavailableAndOpensNothing) {
    auto manager = lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE);
    auto writable = guarded(64, 64);
    const djinni::DataRef w = djinni::NativeDataRef::toCpp(fakejni::env(), fakejni::object(writable));
    auto listener = std::make_shared<CountingListener>();
    // Read after `w` was converted, so the reference held by `w` belongs to the base value.
    const int refsBefore = fakejni::counters().liveGlobalRefs;
    auto open = [&] {
        return manager->openInputStream(1, 48000, 2, lx_rtaudio::AudioFormat::SINT16, w, 16, 480, listener);
    };

    // First of two ways to have no machine: here the bridge is still initialised but GetJavaVM
    // fails; further down the bridge itself has been shut down.
    fakejni::counters().getJavaVMResult = JNI_ERR;  // the environment yields no virtual machine
    auto error = open();
    ASSERT_TRUE(error.has_value());
    // An error carries either RtAudio's details in `lib` or a code of this library's own in
    // `nonLib`. RtAudio was not involved here, so `lib` is empty.
    EXPECT_FALSE(error->lib.has_value());
    EXPECT_EQ(lx_rtaudio::AudioError::JVM_UNAVAILABLE, error->nonLib);
    fakejni::counters().getJavaVMResult = JNI_OK;

    djinni::jniShutdown();  // the virtual machine is forgotten
    error = open();
    // Restored before anything is asserted: an ASSERT that returned early would otherwise leave
    // the bridge without its machine for the tests that follow.
    djinni::jniInit(fakejni::vm());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(lx_rtaudio::AudioError::JVM_UNAVAILABLE, error->nonLib);

    EXPECT_FALSE(manager->isStreamRunning());
    EXPECT_EQ(refsBefore, fakejni::counters().liveGlobalRefs) << "nothing was created";
}

// A listener proxy that tells whether it was destroyed while one of its calls was running.
std::atomic<int> g_selfClosingCallsRunning{0};
// Both counters are globals and not members, because they must still be readable when the proxy is
// gone.
std::atomic<int> g_selfClosingDestroyedInItsCall{0};
struct SelfClosingProxy final : djinni::JavaProxyBase, lx_rtaudio::AudioInputListener {
    explicit SelfClosingProxy(fakejni::FakeJavaListener& l) : JavaProxyBase(fakejni::env(), fakejni::object(l), 1) {}
    ~SelfClosingProxy() override {
        // A count above 0 here means that onInputAvailable is still on some thread's stack while
        // its object is being destroyed.
        if (g_selfClosingCallsRunning.load() > 0) ++g_selfClosingDestroyedInItsCall;
    }
    void onInputAvailable() override {
        ++g_selfClosingCallsRunning;
        callVoidMethod(reinterpret_cast<jmethodID>(1));
        --g_selfClosingCallsRunning;  // no member is touched after the call
    }
};

// The fault: a listener that closed its own stream made the manager release the capture state's
// listener, its own proxy, while the proxy's call was still on the capture thread's stack.
TEST_F(InputStream, AListenerThatClosesItsOwnStreamKeepsItsProxyAliveUntilItsCallReturns) {
    if (!std::getenv("PULSE_SERVER")) {
        // Fails instead of skipping, so a run without the servers cannot pass for a complete one.
        FAIL() << "PULSE_SERVER is not set: run the tests with scripts/test, which starts the test servers";
    }
    auto manager = lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE);
    // 0 stands for "no default input found" and is refused by the ASSERT after the loop.
    long long monitor = 0;
    for (const auto& d : manager->getDevices())
        if (d.isDefaultInput) monitor = d.id;
    ASSERT_NE(0, monitor);
    std::promise<void> closed;
    // Runs on the capture thread, inside the proxy's own call. A promise can be set just once, so
    // the body relies on getting no further call after the close.
    fakejni::FakeJavaListener javaListener{[&] {
                                               manager->closeStream();
                                               closed.set_value();
                                           },
                                           false};
    auto buffer = guarded(1920, 1920);
    const int refsBefore = fakejni::counters().liveGlobalRefs;
    auto proxy = std::make_shared<SelfClosingProxy>(javaListener);
    // The proxy is moved into the open call, so the test keeps this weak pointer alone and does
    // not itself prolong the proxy's life.
    std::weak_ptr<SelfClosingProxy> weak = proxy;
    CaptureStdout();
    auto error = manager->openInputStream(monitor, 48000, 2, lx_rtaudio::AudioFormat::SINT16,
                                          djinni::NativeDataRef::toCpp(fakejni::env(), fakejni::object(buffer)), 1920,
                                          480, std::move(proxy));
    GetCapturedStdout();
    ASSERT_FALSE(error.has_value()) << (error->lib ? error->lib->errorText : "nonLib");
    ASSERT_EQ(std::future_status::ready, closed.get_future().wait_for(std::chrono::seconds(5)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Nothing signals that the proxy has been released: the promise is set while its call is still
    // running. Hence the polling, limited to 5 seconds.
    while (!weak.expired() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(weak.expired()) << "the closed stream kept its listener";
    EXPECT_EQ(0, g_selfClosingDestroyedInItsCall.load()) << "the proxy was destroyed during its own call";
    EXPECT_FALSE(manager->isStreamRunning());
    EXPECT_EQ(refsBefore, fakejni::counters().liveGlobalRefs);
}

TEST_F(InputStream, OnJackTheGrantedFrameCountIsReportedEveryBlockIsCopiedAndCloseReclaimsTheState) {
    if (!std::getenv("JACK_DEFAULT_SERVER")) {
        FAIL() << "JACK_DEFAULT_SERVER is not set: run the tests with scripts/test, which starts the test servers";
    }
    // Checks each block on the capture thread, while the test thread watches the atomics. Faults
    // are counted there and judged by the test after the wait.
    struct GuardChecker : lx_rtaudio::AudioInputListener {
        fakejni::FakeBuffer* buffer;
        std::atomic<int> calls{0};
        std::atomic<int> faults{0};
        void onInputAvailable() override {
            // [0, 1000) written afresh (JACK's dummy capture is silence), the rest untouched.
            for (size_t b = 0; b < buffer->bytes.size(); ++b) {
                if (buffer->bytes[b] != (b < 1000 ? 0 : kGuard)) ++faults;
                // Puts the guard back over what was just checked. A later block that wrote fewer
                // than 1000 bytes would leave guard bytes there and be counted as a fault.
                if (b < 1000) buffer->bytes[b] = kGuard;
            }
            // Raised last, so once the test reads 20, twenty blocks have been checked in full.
            ++calls;
        }
    };
    auto buffer = guarded(4096, 4096);
    auto listener = std::make_shared<GuardChecker>();
    // Set before the stream opens, since the first callback already reads through this pointer.
    listener->buffer = &buffer;
    // The listener is a native object and takes no global reference, so the open stream should add
    // exactly one, for the buffer.
    const int refsBefore = fakejni::counters().liveGlobalRefs;
    // What the glue converts for one call, and lets go of when the call returns.
    auto bufferRef = [&] { return djinni::NativeDataRef::toCpp(fakejni::env(), fakejni::object(buffer)); };
    auto manager = lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::UNIX_JACK);
    long long system = 0;
    for (const auto& d : manager->getDevices())
        if (d.name == "system") system = d.id;
    ASSERT_NE(0, system) << "JACK lists no system device";

    CaptureStderr();
    CaptureStdout();
    // 256 frames are asked for where the test server works with 480, which brings out the line
    // about the difference. A block is then 480 x 8 = 3840 bytes, of which bufferSize lets 1000
    // through.
    auto error = manager->openInputStream(system, 48000, 2, lx_rtaudio::AudioFormat::FLOAT32, bufferRef(), 1000, 256,
                                          listener);
    const std::string err = GetCapturedStderr(), out = GetCapturedStdout();
    ASSERT_FALSE(error.has_value()) << (error->lib ? error->lib->errorText : "nonLib");
    EXPECT_NE(std::string::npos, err.find("Input frame_count differs from requested one: 480 != 256\n")) << err;
    EXPECT_NE(std::string::npos, out.find("The reported device's input latency is ")) << out;
    EXPECT_TRUE(manager->isStreamRunning());

    // Tried while the first stream is running. RtAudio refuses it, so the error comes in `lib`,
    // and the calls counted afterwards show that the first stream was not disturbed.
    auto second = manager->openInputStream(system, 48000, 2, lx_rtaudio::AudioFormat::FLOAT32, bufferRef(), 1000, 480,
                                           std::make_shared<CountingListener>());
    ASSERT_TRUE(second.has_value() && second->lib.has_value());
    EXPECT_EQ("Opening the input stream failed", second->lib->message);
    EXPECT_EQ("RTAUDIO_INVALID_USE", second->lib->errorCode);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // At 48 kHz a block of 480 frames takes 10 ms, so 20 calls need about 0.2 seconds; the limit
    // of 10 seconds allows for a slow machine.
    while (listener->calls < 20 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(listener->calls, 20);
    EXPECT_EQ(0, listener->faults);
    EXPECT_EQ(refsBefore + 1, fakejni::counters().liveGlobalRefs) << "the stream holds the buffer";

    manager->closeStream();
    EXPECT_FALSE(manager->isStreamRunning());
    EXPECT_EQ(1, daemonAttachesSinceSetUp());
    // Read straight after closeStream with no waiting, so the close must not return before the
    // capture thread has ended.
    EXPECT_EQ(1, detachesSinceSetUp()) << "the capture thread ended with the stream and ran its exit action";
    EXPECT_EQ(refsBefore, fakejni::counters().liveGlobalRefs) << "closing released the capture state's buffer";
    // The one owner left is the test's own pointer.
    EXPECT_EQ(1, listener.use_count()) << "closing released the capture state's listener";
}

}  // namespace
