// Apart from the layer, like LenientUtf8.cpp: the streams read it whatever host stands in.
#include "platform/rtaudio6/RtAudio6.hpp"

namespace {
// Per thread: a back end publishes on its own stream thread, right before the callback reads it
// there. In a library loaded at run time the first touch of these on a thread may allocate its
// block of them; that first touch is the back end's publish, before the first callback.
thread_local long t_latency = 0;
thread_local bool t_published = false;
}  // namespace

bool rtaudio6::callbackLatency(long* frames) noexcept {
    if (!t_published) return false;
    *frames = t_latency;
    return true;
}

void rtaudio6::publishCallbackLatency(long frames) noexcept {
    t_latency = frames;
    t_published = true;
}
