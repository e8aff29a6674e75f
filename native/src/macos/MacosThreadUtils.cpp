/*
 * Translates a QosClass into the system constant and applies it to the calling thread, returning a
 * refusal as an error value.
 */
#include "macos/MacosThreadUtils.hpp"

#include "platform/qos/qos.h"

namespace lx_macos {

namespace {

qos_class_t systemClass(QosClass qosClass) {
    switch (qosClass) {
        case QosClass::USER_INTERACTIVE: return QOS_CLASS_USER_INTERACTIVE;
        case QosClass::USER_INITIATED: return QOS_CLASS_USER_INITIATED;
        case QosClass::DEFAULT: return QOS_CLASS_DEFAULT;
        case QosClass::UTILITY: return QOS_CLASS_UTILITY;
        case QosClass::BACKGROUND: return QOS_CLASS_BACKGROUND;
        case QosClass::UNSPECIFIED: return QOS_CLASS_UNSPECIFIED;
    }
    // Reached only by a value cast from outside the enumeration, as every enumerator returns
    // above.
    return QOS_CLASS_USER_INTERACTIVE;
}

}  // namespace

tl::expected<int8_t, int32_t> MacosThreadUtils::setQos(QosClass qosClass) {
    // Relative priority 0 requests the class without lowering the thread within it.
    const int status = pthread_set_qos_class_self_np(systemClass(qosClass), 0);
    if (status != 0) return tl::unexpected(static_cast<int32_t>(status));
    return 0;
}

}  // namespace lx_macos
