// The capture benchmark's stream: a JACK capture stream whose RtAudio callback is wrapped so
// that the time at its very start lands in the last 8 bytes of the shared buffer (past
// bufferSize, where the capture never writes) and the time the capture callback took is kept.
// The Java listener reads the start time on entry: host callback start to listener entry.
#include "jni/JniAudioInputListener.hpp"
#include "rtaudio/InputStream.hpp"

#include <atomic>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace {

int64_t nowNs() {  // the clock of System.nanoTime() on Linux
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct NoListener : lx_rtaudio::AudioInputListener {
    void onInputAvailable() override {}
};

struct TimedStream {
    rtaudio6::RtAudio audio{rtaudio6::RtAudio::UNIX_JACK};
    std::shared_ptr<lx_rtaudio::InputCallbackData> state;
    uint8_t* stamp = nullptr;
    std::vector<int64_t> costs;  // sized before the stream starts
    std::atomic<size_t> count{0};
};

// Host capture thread: two clock reads around the capture callback.
int timedCallback(void* out, void* in, unsigned int frames, double time, rtaudio6::RtAudioStreamStatus status,
                  void* data) {
    auto* t = static_cast<TimedStream*>(data);
    const int64_t start = nowNs();
    std::memcpy(t->stamp, &start, sizeof start);
    const int result = lx_rtaudio::inputStreamCallback()(out, in, frames, time, status, t->state.get());
    const int64_t cost = nowNs() - start;
    const size_t i = t->count.load(std::memory_order_relaxed);
    if (i < t->costs.size()) {
        t->costs[i] = cost;
        t->count.store(i + 1, std::memory_order_release);
    }
    return result;
}

}  // namespace

extern "C" {

// A stereo FLOAT32 stream at 48 kHz, 480 frames, on JACK's "system" device; `listener` null
// stands for a listener that does nothing, natively. Keeps the costs of `callbacks` callbacks.
JNIEXPORT jlong JNICALL Java_com_kovadne_lumisonde_bench_CaptureTiming_open(JNIEnv* env, jclass, jobject buffer,
                                                                            jint bufferSize, jobject listener,
                                                                            jint callbacks) {
    return djinni::translate(env, __func__, [&]() -> jlong {
        auto ref = std::make_shared<djinni::DataRef>(djinni::NativeDataRef::toCpp(env, buffer));
        if (ref->len() < static_cast<size_t>(bufferSize) + 8 || !ref->mutableBuf())
            throw std::invalid_argument("the buffer needs bufferSize + 8 writable bytes");
        std::shared_ptr<lx_rtaudio::AudioInputListener> l =
            listener ? djinni_generated::JniAudioInputListener::toCpp(env, listener)
                     : std::make_shared<NoListener>();
        auto* t = new TimedStream;
        t->state = std::make_shared<lx_rtaudio::InputCallbackData>(l, ref, bufferSize,
                                                                   lx_rtaudio::frameBytes(RTAUDIO_FLOAT32, 2));
        t->stamp = ref->mutableBuf() + ref->len() - 8;
        t->costs.resize(static_cast<size_t>(callbacks));
        unsigned int system = 0;
        for (unsigned int id : t->audio.getDeviceIds())
            if (t->audio.getDeviceInfo(id).name == "system") system = id;
        rtaudio6::RtAudio::StreamParameters in{system, 2, 0};
        unsigned int frames = 480;
        if (t->audio.openStream(nullptr, &in, RTAUDIO_FLOAT32, 48000, &frames, &timedCallback, t) != 0 ||
            t->audio.startStream() != 0) {
            const std::string text = t->audio.getErrorText();
            delete t;
            throw std::runtime_error("JACK capture stream: " + text);
        }
        return static_cast<jlong>(reinterpret_cast<intptr_t>(t));
    });
}

JNIEXPORT jint JNICALL Java_com_kovadne_lumisonde_bench_CaptureTiming_count(JNIEnv*, jclass, jlong handle) {
    return static_cast<jint>(reinterpret_cast<TimedStream*>(handle)->count.load(std::memory_order_acquire));
}

// Closes the stream; returns the kept costs in nanoseconds.
JNIEXPORT jlongArray JNICALL Java_com_kovadne_lumisonde_bench_CaptureTiming_close(JNIEnv* env, jclass,
                                                                                 jlong handle) {
    auto* t = reinterpret_cast<TimedStream*>(handle);
    t->audio.closeStream();
    const auto n = static_cast<jsize>(t->count.load(std::memory_order_acquire));
    jlongArray out = env->NewLongArray(n);
    if (out) env->SetLongArrayRegion(out, 0, n, reinterpret_cast<const jlong*>(t->costs.data()));
    t->state->release();
    delete t;
    return out;
}

}  // extern "C"
