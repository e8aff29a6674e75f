/*
 * Carries out the manager's calls on one RtAudio object and keeps alive what its callbacks reach
 * through plain pointers. Teardown has a fixed order: the stream closes, the voice tap leaves the
 * output queue, then the capture state is released. Setting a voice processor stores it for later
 * opens and leaves a running stream as it is.
 */
#include "rtaudio/AudioManagerImpl.hpp"

#include "rtaudio/InputStream.hpp"

#include <iostream>
#include <stdexcept>

namespace lx_rtaudio {

std::shared_ptr<AudioManager> AudioManager::create(AudioApiType type) {
    // A negative value wraps to a large unsigned one, so one range test covers both ends: -1
    // becomes 4294967295 and gives UNSPECIFIED, while 4 gives LINUX_PULSE.
    const auto value = static_cast<unsigned int>(type);
    const auto api = value >= 1 && value <= 9 ? static_cast<rtaudio6::RtAudio::Api>(value)
                                              : rtaudio6::RtAudio::UNSPECIFIED;
    // No error callback: failures come back as the calls' RtAudioErrorType and getErrorText().
    return std::make_shared<AudioManagerImpl>(std::make_shared<rtaudio6::RtAudio>(api));
}

AudioManagerImpl::AudioManagerImpl(std::shared_ptr<rtaudio6::RtAudio> rtaudio) : _rtaudio(std::move(rtaudio)) {}

AudioManagerImpl::~AudioManagerImpl() {
    // Close first: the output queue and the capture state must outlive every callback.
    if (_rtaudio->isStreamOpen()) _rtaudio->closeStream();
    // The application may hold the queue longer than this manager lives, so the tap is dropped
    // here instead of waiting for the queue's destructor.
    if (_output_queue) _output_queue->detachVoice();
    releaseInput();
}

std::vector<AudioDevice> AudioManagerImpl::getDevices() {
    std::vector<AudioDevice> devices;
    // Must come before the loop: getDeviceInfo() answers from the list this call refreshes.
    const std::vector<unsigned int> ids = _rtaudio->getDeviceIds();
    devices.reserve(ids.size());
    for (const unsigned int id : ids) {
        const rtaudio6::RtAudio::DeviceInfo info = _rtaudio->getDeviceInfo(id);
        if (info.ID == 0 && info.name.empty()) {  // vanished since the id list
            std::cout << "Can't find device with id: " << id << std::endl;
            continue;
        }
        AudioDevice& d = devices.emplace_back();
        d.id = static_cast<int64_t>(id);
        d.name = rtaudio6::lenientUtf8(info.name);  // host names are bytes; Java needs UTF-8
        d.outputChannels = static_cast<int64_t>(info.outputChannels);
        d.inputChannels = static_cast<int64_t>(info.inputChannels);
        d.duplexChannels = static_cast<int64_t>(info.duplexChannels);
        d.isDefaultOutput = info.isDefaultOutput;
        d.isDefaultInput = info.isDefaultInput;
        d.currentSampleRate = static_cast<int64_t>(info.currentSampleRate);
        d.preferredSampleRate = static_cast<int64_t>(info.preferredSampleRate);
        d.sampleRates.assign(info.sampleRates.begin(), info.sampleRates.end());
    }
    return devices;
}

bool AudioManagerImpl::isStreamRunning() { return _rtaudio->isStreamRunning(); }

long long AudioManagerImpl::getStreamLatency() {
    return _rtaudio->isStreamOpen() ? _rtaudio->getStreamLatency() : -1;
}

void AudioManagerImpl::closeStream() {
    _rtaudio->closeStream();
    // Were the stream still open, its callback could still use the queue, so this share is kept.
    if (!_rtaudio->isStreamOpen() && _output_queue) {  // no callback can run any more
        _output_queue->detachVoice();
        _output_queue.reset();
    }
    releaseInput();
}

void AudioManagerImpl::setVoiceProcessor(const std::shared_ptr<lx_voice::VoiceProcessor>& processor) {
    // Casting null gives null, so a null processor passes the check and clears _voice; a foreign
    // one throws with _voice unchanged.
    auto impl = std::dynamic_pointer_cast<lx_voice::VoiceProcessorImpl>(processor);
    if (processor && !impl) throw std::invalid_argument("setVoiceProcessor: not a processor the library made");
    _voice = std::move(impl);
}

}  // namespace lx_rtaudio
