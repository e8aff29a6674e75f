// The few CoreAudio hardware-layer calls, types and constants the device-change notifications
// use, implemented over PulseAudio for hosts without CoreAudio.
//
// Objects: the system object (1) and one device per PulseAudio sink and source. Device ids are
// our own, handed out on first sight and never reused in the process, so they stay stable while
// the server runs. Properties:
//   system object  kAudioHardwarePropertyDevices          the device ids (AudioObjectID[])
//   device         kAudioDevicePropertyNominalSampleRate  the rate (Float64); changes with the rate
//   device         kAudioDevicePropertyDeviceHasChanged   UInt32 0; changes with the channel count,
//                                                         channel map or active port
// Volume, mute and state changes of a device change none of these.
//
// The server connection is made on first use (bounded by a timeout) and kept while the server
// runs. When the server goes, the device list empties; while listeners are registered the
// connection is remade by itself (with a growing pause between attempts), otherwise on the next
// call. Without a server every call but AudioObjectRemovePropertyListener returns
// kAudioHardwareNotRunningError.
//
// Listeners run on the connection's own thread (a host thread, never a Java-created one), one
// call per changed property, with no lock held: they may call these functions themselves, or
// wait for another thread that does. Once AudioObjectRemovePropertyListener has returned, the
// listener is not running and will not be called again, so its client data may be released;
// removing a listener from inside that listener does not wait for itself. A thread that removes
// a listener must not hold anything the listener waits for.
#pragma once

#include <cstdint>

using UInt32 = std::uint32_t;
using Float64 = double;
using OSStatus = std::int32_t;
using AudioObjectID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                     const AudioObjectPropertyAddress* inAddresses,
                                                     void* inClientData);

namespace coreaudio_fourcc {
constexpr UInt32 code(const char (&c)[5]) {
    return (UInt32(std::uint8_t(c[0])) << 24) | (UInt32(std::uint8_t(c[1])) << 16) |
           (UInt32(std::uint8_t(c[2])) << 8) | UInt32(std::uint8_t(c[3]));
}
}  // namespace coreaudio_fourcc

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = coreaudio_fourcc::code("dev#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = coreaudio_fourcc::code("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceHasChanged = coreaudio_fourcc::code("diff");

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = coreaudio_fourcc::code("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = coreaudio_fourcc::code("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = coreaudio_fourcc::code("outp");

inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(coreaudio_fourcc::code("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(coreaudio_fourcc::code("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(coreaudio_fourcc::code("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(coreaudio_fourcc::code("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(coreaudio_fourcc::code("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(coreaudio_fourcc::code("!obj"));

extern "C" {

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);

}  // extern "C"
