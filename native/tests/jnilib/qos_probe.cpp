// Test-only natives for the scheduling-class tests (Java class com.kovadne.lumisonde.macos.QosProbe).
#include <jni.h>

#include "../qos_privilege.hpp"

extern "C" {

// Takes CAP_SYS_NICE away from the calling Java thread only. Returns 0 or the errno.
JNIEXPORT jint JNICALL Java_com_kovadne_lumisonde_macos_QosProbe_dropSysNiceFromThisThread(JNIEnv*, jclass) {
    return pellucast_test::dropSysNiceFromThisThread();
}

}  // extern "C"
