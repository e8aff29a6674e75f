// The RtAudio 6 layer where devices and servers misbehave under it: the only sink coming and
// going, a server with no default device, a stopped server (also one that stops as a stream
// connects and answers after the open gave up), a device gone between the count and its info
// while a stream runs, a host thread that outlives its stream, names that are not UTF-8.
#include "platform/rtaudio52/RtAudio52.hpp"
#include "platform/rtaudio6/RtAudio6.hpp"
#include "rtaudio/AudioManager.hpp"
#include "servers.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <utf.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

using R6 = rtaudio6::RtAudio;
using namespace std::chrono_literals;
using testservers::requireEnv;
using testservers::waitUntil;

// --- a JACK whose devices vanish between the count and the info query --------------------------

namespace {
// While set, every jack_get_ports call after the first answers with no ports: 5.2 counts the
// devices, then finds none of them when it asks for their info.
std::atomic<bool> g_jackPortsVanish{false};
std::atomic<unsigned> g_jackPortsCalls{0};
}  // namespace

// librtaudio's reference binds to the executable's definition (the global scope comes first).
extern "C" __attribute__((visibility("default"))) const char** jack_get_ports(jack_client_t* client, const char* port,
                                                                             const char* type, unsigned long flags) {
    using Fn = const char** (*)(jack_client_t*, const char*, const char*, unsigned long);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "jack_get_ports"));
    if (g_jackPortsVanish.load() && g_jackPortsCalls.fetch_add(1) > 0) return nullptr;
    return real(client, port, type, flags);
}

// While set, the server refuses every stream (as when the device went the instant before).
// While g_pulseStopsAtConnect names a server, it is stopped (SIGSTOP) just before a stream is
// connected: the open times out before the server has answered.
namespace {
std::atomic<bool> g_pulseRefusesStreams{false};
std::atomic<pid_t> g_pulseStopsAtConnect{-1};

void stopIfAsked() {
    if (const pid_t pid = g_pulseStopsAtConnect.load(); pid > 0) kill(pid, SIGSTOP);
}
}  // namespace

// The test program's definitions come before libpulse's: while the flag is set, streams are
// connected to a device the server does not have, and it refuses them.
template <typename Fn>
Fn nextPulse(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

extern "C" __attribute__((visibility("default"))) int pa_stream_connect_playback(
    pa_stream* s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags, const pa_cvolume* volume,
    pa_stream* sync) {
    using Fn = int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t, const pa_cvolume*, pa_stream*);
    static const Fn real = nextPulse<Fn>("pa_stream_connect_playback");
    stopIfAsked();
    return real(s, g_pulseRefusesStreams.load() ? "pellucast_no_such_sink" : dev, attr, flags, volume, sync);
}

extern "C" __attribute__((visibility("default"))) int pa_stream_connect_record(pa_stream* s, const char* dev,
                                                                               const pa_buffer_attr* attr,
                                                                               pa_stream_flags_t flags) {
    using Fn = int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t);
    static const Fn real = nextPulse<Fn>("pa_stream_connect_record");
    stopIfAsked();
    return real(s, g_pulseRefusesStreams.load() ? "pellucast_no_such_source" : dev, attr, flags);
}

// Reaches the 5.2 adapter's host-thread entry points, as 5.2 calls them.
struct rtaudio6::RtAudio6TestAccess {
    static int callback(R6& audio) {
        return rtaudio6::RtAudio52::trampoline(nullptr, nullptr, 480, 0.0, 0, audio._v52.get());
    }
    static void error(::RtAudioError::Type type, const std::string& text) { rtaudio6::RtAudio52::onV5Error(type, text); }
};

namespace {

int silence(void* out, void*, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
    if (out) std::memset(out, 0, frames * 2 * sizeof(int16_t));
    static_cast<std::atomic<int>*>(data)->fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The server stopped (SIGSTOP) while this lives, or until resume().
struct Stopped {
    pid_t pid;
    explicit Stopped(const testservers::PulseOfOurOwn& server) : pid(server.pid()) {
        if (pid > 0 && kill(pid, SIGSTOP) != 0) pid = -1;
    }
    ~Stopped() { resume(); }
    void resume() {
        if (pid > 0) kill(pid, SIGCONT);
    }
};

// --- the only sink coming and going ----------------------------------------------------------

// The fault: 5.2's PulseAudio probe copied a null default sink name (strlen of null) when the
// sink went between the layer's check and the probe: a crash within a fraction of a second.
TEST(RtAudio6OnPulse, ListingsAndStreamOpensSurviveTheOnlySinkComingAndGoing) {
    testservers::PulseOfOurOwn pulse;
    std::atomic<bool> stop{false};
    std::atomic<long> cycles{0};
    std::thread cycler([&] {
        while (!stop) {
            try {
                pulse.pactl("unload-module module-null-sink");
                pulse.loadNullSink("private_null");
                ++cycles;
            } catch (const std::runtime_error&) {
                // a failed pactl: the state is whatever it is; go on cycling
            }
        }
    });

    // Streams, output and input alternately, on one object; every call returns a code.
    std::atomic<long> opens{0}, openFailures{0}, started{0};
    std::thread streams([&] {
        R6 audio(R6::LINUX_PULSE);
        std::atomic<int> calls{0};
        for (int round = 0; !stop; ++round) {
            const bool output = round % 2 == 0;
            const unsigned int device = testservers::defaultDevice(audio, output);
            if (device == 0) continue;
            R6::StreamParameters params{device, 2, 0};
            unsigned int frames = 480;
            const auto opened = audio.openStream(output ? &params : nullptr, output ? nullptr : &params,
                                                 RTAUDIO_SINT16, 48000, &frames, silence, &calls);
            ++opens;
            if (opened != rtaudio6::RTAUDIO_NO_ERROR) {
                ++openFailures;
                EXPECT_FALSE(audio.isStreamOpen()) << audio.getErrorText();
            } else if (audio.startStream() == rtaudio6::RTAUDIO_NO_ERROR) {
                ++started;
            }
            audio.closeStream();
            EXPECT_FALSE(audio.isStreamOpen());
        }
    });

    // Listings, a new object every 25 (as an application relisting would).
    long listings = 0, empty = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 20s) {
        R6 audio(R6::LINUX_PULSE);
        for (int i = 0; i < 25; ++i, ++listings) {
            const auto ids = audio.getDeviceIds();
            if (ids.empty()) ++empty;
            EXPECT_LE(ids.size(), 2u);
            for (unsigned int id : ids) EXPECT_NE(id, 0u);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    cycler.join();
    streams.join();

    std::cout << "listings " << listings << " (" << listings / seconds << "/s, " << empty << " empty), sink cycles "
              << cycles << " (" << cycles / seconds << "/s), stream opens " << opens << " (" << openFailures
              << " failed, " << started << " started)" << std::endl;
    EXPECT_GT(cycles.load(), 20) << "the sink hardly changed: the test shows nothing";
    EXPECT_GT(listings - empty, 0) << "the sink was never seen";
    EXPECT_GT(started.load(), 0) << "no stream ever opened";
}

// Deterministic form of the fault above: a server with a source and no sink has no default sink.
TEST(RtAudio6OnPulse, AServerWithNoDefaultSinkListsItsSourcesUndefaulted) {
    testservers::PulseOfOurOwn pulse;
    pulse.pactl("unload-module module-null-sink");
    pulse.pactl("load-module module-null-source source_name=only_source");

    auto devices = lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE)->getDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].inputChannels, 2);
    EXPECT_TRUE(devices[0].isDefaultInput);
    EXPECT_FALSE(devices[0].isDefaultOutput);

    pulse.pactl("unload-module module-null-source");  // no default of either kind
    EXPECT_TRUE(lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE)->getDevices().empty());
}

// The fault: the layer's server check iterated libpulse's loop with no deadline.
TEST(RtAudio6OnPulse, AStoppedServerGivesAnEmptyListingAndAFailedOpenWithinThreeSeconds) {
    testservers::PulseOfOurOwn pulse;
    R6 audio(R6::LINUX_PULSE);
    ASSERT_EQ(audio.getDeviceIds().size(), 2u);
    Stopped stopped(pulse);
    ASSERT_GT(stopped.pid, 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(audio.getDeviceIds().empty());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 5s);

    // An open lists again first, with the same limit.
    std::atomic<int> calls{0};
    R6::StreamParameters out{1, 2, 0};
    unsigned int frames = 480;
    const auto openStart = std::chrono::steady_clock::now();
    EXPECT_EQ(audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, silence, &calls),
              rtaudio6::RTAUDIO_INVALID_USE);
    EXPECT_LT(std::chrono::steady_clock::now() - openStart, 5s);
    EXPECT_FALSE(audio.isStreamOpen());

    stopped.resume();
    EXPECT_EQ(audio.getDeviceIds().size(), 2u) << "the server answers again";
}

// The fault: RtAudio's PulseAudio streams waited in pa_simple calls for a server that had
// stopped, so closeStream (and the destructor) blocked until the server went on.
TEST(RtAudio6OnPulse, ClosingOnAStoppedServerReturnsWithinASecond) {
    testservers::PulseOfOurOwn pulse;
    auto player = std::make_unique<R6>(R6::LINUX_PULSE);
    auto recorder = std::make_unique<R6>(R6::LINUX_PULSE);
    std::atomic<int> played{0}, recorded{0};
    unsigned int frames = 480;
    R6::StreamParameters out{testservers::defaultDevice(*player, true), 2, 0}, in{testservers::defaultDevice(*recorder, false), 2, 0};
    ASSERT_EQ(player->openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, silence, &played), rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(recorder->openStream(nullptr, &in, RTAUDIO_SINT16, 48000, &frames, silence, &recorded),
              rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(player->startStream(), rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(recorder->startStream(), rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_TRUE(waitUntil(3s, [&] { return played.load() > 20 && recorded.load() > 20; }));

    Stopped stopped(pulse);
    ASSERT_GT(stopped.pid, 0);
    std::this_thread::sleep_for(200ms);  // the server's buffers run dry
    for (auto* audio : {&player, &recorder}) {
        const auto start = std::chrono::steady_clock::now();
        (*audio)->closeStream();
        EXPECT_FALSE((*audio)->isStreamOpen());
        audio->reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << (audio == &player ? "playback" : "capture");
    }
}

// A server that accepts the connection and never says a word: every call gives up in time.
TEST(RtAudio6OnPulse, AServerThatNeverAnswersFailsEveryCallInTime) {
    char dir[] = "/tmp/pellucast-mute-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/native";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 16), 0);  // never accepted: the connection waits in the backlog
    const char* old = std::getenv("PULSE_SERVER");
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);

    const auto start = std::chrono::steady_clock::now();
    {
        R6 audio(R6::LINUX_PULSE);
        EXPECT_TRUE(audio.getDeviceIds().empty());
        std::atomic<int> calls{0};
        R6::StreamParameters out{1, 2, 0};
        unsigned int frames = 480;
        EXPECT_GT(audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, silence, &calls), rtaudio6::RTAUDIO_WARNING);
        EXPECT_FALSE(audio.isStreamOpen());
        audio.closeStream();
        EXPECT_EQ(calls.load(), 0);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 8s) << "a listing and an open, 3 s each at most";

    if (old) setenv("PULSE_SERVER", saved.c_str(), 1);
    else unsetenv("PULSE_SERVER");
    close(fd);
    unlink(path.c_str());
    rmdir(dir);
}

// A stream the server refuses leaves nothing open: closing after it is harmless, and the next
// open works.
TEST(RtAudio6OnPulse, ClosingAfterTheServerRefusedTheStreamIsHarmless) {
    if (!requireEnv("PULSE_SERVER")) return;
    R6 audio(R6::LINUX_PULSE);
    std::atomic<int> calls{0};
    for (bool output : {true, false}) {
        const unsigned int device = testservers::defaultDevice(audio, output);
        ASSERT_NE(device, 0u);
        R6::StreamParameters params{device, 2, 0};
        R6::StreamParameters* out = output ? &params : nullptr;
        R6::StreamParameters* in = output ? nullptr : &params;
        unsigned int frames = 480;
        g_pulseRefusesStreams = true;
        const auto refused = audio.openStream(out, in, RTAUDIO_SINT16, 48000, &frames, silence, &calls);
        g_pulseRefusesStreams = false;
        EXPECT_GT(refused, rtaudio6::RTAUDIO_WARNING);
        EXPECT_NE(audio.getErrorText().find("error connecting"), std::string::npos) << audio.getErrorText();
        EXPECT_FALSE(audio.isStreamOpen());
        audio.closeStream();
        audio.closeStream();

        calls = 0;
        ASSERT_EQ(audio.openStream(out, in, RTAUDIO_SINT16, 48000, &frames, silence, &calls),
                  rtaudio6::RTAUDIO_NO_ERROR)
            << audio.getErrorText();
        ASSERT_EQ(audio.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
        EXPECT_TRUE(waitUntil(3s, [&] { return calls.load() > 5; }));
        audio.closeStream();
        EXPECT_FALSE(audio.isStreamOpen());
    }
}

// The fault: an open that timed out cleared only the stream's state callback, and libpulse
// refused the disconnect of a stream the server had not answered yet. When the server answered
// late, the orphaned stream became ready and its write, suspend and move callbacks posted to the
// freed stream (AddressSanitizer: heap-use-after-free); the server kept it for as long as the
// connection lived.
TEST(RtAudio6OnPulse, AnOpenThatTimesOutLeavesNoStreamBehindWhenTheServerAnswersLate) {
    testservers::PulseOfOurOwn pulse;
    R6 audio(R6::LINUX_PULSE);
    std::atomic<int> calls{0};
    for (bool output : {true, false}) {
        SCOPED_TRACE(output ? "playback" : "capture");
        const unsigned int device = testservers::defaultDevice(audio, output);
        ASSERT_NE(device, 0u);
        R6::StreamParameters params{device, 2, 0};
        R6::StreamParameters* out = output ? &params : nullptr;
        R6::StreamParameters* in = output ? nullptr : &params;
        unsigned int frames = 480;
        g_pulseStopsAtConnect = pulse.pid();
        const auto failed = audio.openStream(out, in, RTAUDIO_SINT16, 48000, &frames, silence, &calls);
        g_pulseStopsAtConnect = -1;
        kill(pulse.pid(), SIGCONT);
        EXPECT_EQ(failed, rtaudio6::RTAUDIO_SYSTEM_ERROR) << audio.getErrorText();
        EXPECT_FALSE(audio.isStreamOpen());

        // The server now creates the stream it was asked for; a suspend and a resume reach it.
        pulse.pactl("suspend-sink private_null 1");
        pulse.pactl("suspend-sink private_null 0");
        const std::string kind = output ? "sink-inputs" : "source-outputs";
        EXPECT_TRUE(waitUntil(2s, [&] { return pulse.pactl("list short " + kind).empty(); }))
            << "the server still has the stream: " << pulse.pactl("list short " + kind);

        ASSERT_EQ(audio.openStream(out, in, RTAUDIO_SINT16, 48000, &frames, silence, &calls), rtaudio6::RTAUDIO_NO_ERROR)
            << audio.getErrorText();
        ASSERT_EQ(audio.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
        calls = 0;
        EXPECT_TRUE(waitUntil(3s, [&] { return calls.load() > 5; }));
        audio.closeStream();
    }
}

// --- a stream that a listing must not stop ---------------------------------------------------

// The fault: with a stream open, 5.2 reports a listing's INVALID_USE (a device gone between the
// count and its info) through the stream's error callback, and aborts the running stream first.
TEST(RtAudio6OnJack, AListingThatMeetsAVanishedDeviceLeavesTheRunningStreamAlone) {
    if (!requireEnv("JACK_DEFAULT_SERVER")) return;
    R6 audio(R6::UNIX_JACK);
    const unsigned int system = testservers::defaultDevice(audio, true);
    ASSERT_NE(system, 0u);
    std::atomic<int> calls{0};
    unsigned int frames = 480;
    R6::StreamParameters out{system, 2, 0};
    R6::StreamOptions options;
    options.streamName = "pellucast-vanish-test";
    // 5.2's open lists the JACK devices again, through a client a busy server may refuse.
    auto opened = [&] { return audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, silence, &calls, &options); };
    auto result = opened();
    for (int i = 0; i < 4 && result == rtaudio6::RTAUDIO_INVALID_USE; ++i) result = opened();
    ASSERT_EQ(result, rtaudio6::RTAUDIO_NO_ERROR) << audio.getErrorText();
    ASSERT_EQ(audio.startStream(), rtaudio6::RTAUDIO_NO_ERROR) << audio.getErrorText();
    ASSERT_TRUE(waitUntil(3s, [&] { return calls.load() > 10; }));

    g_jackPortsCalls = 0;
    g_jackPortsVanish = true;
    const auto ids = audio.getDeviceIds();
    g_jackPortsVanish = false;
    EXPECT_GT(g_jackPortsCalls.load(), 1u) << "the listing did not meet the vanishing devices";
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(audio.isStreamRunning()) << "the listing stopped the stream";
    const int seen = calls.load();
    EXPECT_TRUE(waitUntil(2s, [&] { return calls.load() > seen + 10; })) << "callbacks stopped";

    EXPECT_FALSE(audio.getDeviceIds().empty()) << "listing works again";
    audio.closeStream();
    EXPECT_FALSE(audio.getDeviceIds().empty()) << "and without a stream";
}

// The fault: the pointer to the stream whose callback last ran on a host thread was never
// cleared, so an error reported there after the object was gone reached freed memory.
TEST(RtAudio6OnJack, AHostThreadThatOutlivesItsStreamReachesNoDestroyedObject) {
    if (!requireEnv("JACK_DEFAULT_SERVER")) return;
    std::atomic<int> errors{0}, calls{0};
    auto audio = std::make_unique<R6>(R6::UNIX_JACK, [&](rtaudio6::RtAudioErrorType, const std::string&) { ++errors; });
    const unsigned int sink = testservers::defaultDevice(*audio, true);
    ASSERT_NE(sink, 0u);
    R6::StreamParameters out{sink, 2, 0};
    unsigned int frames = 480;
    // 5.2's open lists the JACK devices again, through a client a busy server may refuse.
    auto result = rtaudio6::RTAUDIO_INVALID_USE;
    for (int i = 0; i < 5 && result == rtaudio6::RTAUDIO_INVALID_USE; ++i)
        result = audio->openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, silence, &calls);
    ASSERT_EQ(result, rtaudio6::RTAUDIO_NO_ERROR) << audio->getErrorText();
    const int openedCalls = calls.load();  // the stream is not started: only the test's host calls back

    // A host thread of our own: it calls back for the open stream, then outlives it.
    std::atomic<int> step{0};
    std::thread host([&] {
        rtaudio6::RtAudio6TestAccess::callback(*audio);
        rtaudio6::RtAudio6TestAccess::error(::RtAudioError::WARNING, "while open");
        step = 1;
        while (step != 2) std::this_thread::sleep_for(1ms);
        rtaudio6::RtAudio6TestAccess::error(::RtAudioError::WARNING, "after the object went");
    });
    ASSERT_TRUE(waitUntil(2s, [&] { return step == 1; }));
    EXPECT_EQ(errors.load(), 1) << "an error on the stream's thread belongs to the stream";
    EXPECT_EQ(calls.load(), openedCalls + 1);
    audio.reset();
    testing::internal::CaptureStderr();
    step = 2;
    host.join();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("after the object went"), std::string::npos);
    EXPECT_EQ(errors.load(), 1);
}

// --- names that are not UTF-8 ----------------------------------------------------------------

TEST(RtAudio6Names, IllFormedBytesBecomeOneReplacementEach) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Null Output", "Null Output"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xFF", fffd},
        {"a\xFF\xFE" "b", "a" + fffd + fffd + "b"},
        {"\xC3", fffd},                                  // cut off at the end
        {"\xC3(", fffd + "("},                           // lead byte without its continuation
        {"\xE2\x82", fffd},                              // one maximal subpart, one U+FFFD
        {"\xE2\x82(", fffd + "("},
        {"\xC0\xAF", fffd + fffd},                       // overlong
        {"\xE0\x80\xAF", fffd + fffd + fffd},            // overlong, second byte out of range
        {"\xED\xA0\x80", fffd + fffd + fffd},            // an encoded surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\xF0\x9F\x8E", fffd},
        {"\x80", fffd},
    };
    for (const auto& c : cases) {
        const std::string got = rtaudio6::lenientUtf8(c.in);
        EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
        EXPECT_NO_THROW(djinni::utf8ToUtf16(got)) << testing::PrintToString(c.in);
    }
}

// The fault: one JACK client whose name is not UTF-8 made the whole listing fail in Java.
TEST(AudioManager, ADeviceNameThatIsNotUtf8IsListedWithReplacements) {
    if (!requireEnv("JACK_DEFAULT_SERVER")) return;
    R6 other(R6::UNIX_JACK);  // a JACK client with ports and a name of bytes
    const unsigned int system = testservers::defaultDevice(other, true);
    ASSERT_NE(system, 0u);
    std::atomic<int> calls{0};
    unsigned int frames = 480;
    R6::StreamParameters out{system, 1, 0};
    R6::StreamOptions options;
    options.streamName = "pellucast-\xFF\xFE-bytes";
    ASSERT_EQ(other.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, silence, &calls, &options),
              rtaudio6::RTAUDIO_NO_ERROR)
        << other.getErrorText();

    const auto devices = lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::UNIX_JACK)->getDevices();
    bool found = false;
    for (const auto& d : devices) {
        EXPECT_NO_THROW(djinni::utf8ToUtf16(d.name)) << testing::PrintToString(d.name);
        found |= d.name == "pellucast-\xEF\xBF\xBD\xEF\xBF\xBD-bytes";
    }
    EXPECT_TRUE(found) << devices.size() << " devices";
    other.closeStream();
}

}  // namespace
