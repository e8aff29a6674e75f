// A stand-in for the virtual machine, for tests that play the host audio system: just the JNI
// calls that the capture state, the bridge's thread environment, its direct-buffer conversion
// and its listener proxies make. Threads are attached or not as the calls say; attach and
// detach results can be made to fail; global references are counted. Java objects are plain
// native objects: FakeBuffer for a ByteBuffer, FakeJavaListener for a listener.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace fakejni {

struct FakeBuffer {
    std::vector<uint8_t> bytes;
    jlong capacity;  // what the buffer reports; bytes past it are guard space
    bool readOnly = false;
};

// A Java object with one "()V" method; throwing sets a pending exception on the calling thread.
struct FakeJavaListener {
    std::function<void()> body;
    bool throws = false;
};

struct Counters {
    std::atomic<int> attaches{0};        // AttachCurrentThread, as an ordinary thread
    std::atomic<int> daemonAttaches{0};  // AttachCurrentThreadAsDaemon
    std::atomic<int> detaches{0};
    std::atomic<int> liveGlobalRefs{0};
    std::atomic<jint> attachResult{JNI_OK};
    std::atomic<jint> detachResult{JNI_OK};
    std::atomic<jint> getJavaVMResult{JNI_OK};
};

Counters& counters();
JavaVM* vm();
JNIEnv* env();

// Marks the calling thread as a Java thread (the test's own thread, say).
void attachThisThread();
bool thisThreadAttached();
// A Java exception is pending on the calling thread.
bool exceptionPending();
// Local frames pushed and not yet popped on the calling thread.
int localFrameDepth();

inline jobject object(FakeBuffer& b) { return reinterpret_cast<jobject>(&b); }
inline jobject object(FakeJavaListener& l) { return reinterpret_cast<jobject>(&l); }

}  // namespace fakejni
