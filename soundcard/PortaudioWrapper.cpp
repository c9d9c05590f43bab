#include "soundcard/PortaudioWrapper.h"

#include "foundation/InstanceConfig.h"
#include "platform/Threads.h"

#include <cstdio>
#include <cstring>
#include <system_error>

using namespace ZozuzoriLogger;

PortaudioInitializer::PortaudioInitializer(PortaudioWrapper& wrapper)
    : wrapper_(wrapper)
{
    const PaError error = wrapper_.library_.initialize();
    if (error == paNoError)
        initialised_ = true;
    else
        wrapper_.reportInitializeFailure(error);
}

PortaudioInitializer::~PortaudioInitializer()
{
    if (!initialised_)
        return;
    const PaError error = wrapper_.library_.terminate();
    if (error != paNoError)
        wrapper_.reportTerminateFailure(error);
}

PortaudioWrapper& PortaudioWrapper::instance()
{
    static PortaudioWrapper wrapper(PortaudioLibrary::system());
    return wrapper;
}

PortaudioWrapper::PortaudioWrapper(PortaudioLibrary& library)
    : library_(library)
{
}

PortaudioWrapper::~PortaudioWrapper()
{
    shutdown();
}

void PortaudioWrapper::start(ZozuzoriInstanceConfig* config, int threadPriority, std::uint64_t threadAffinityMask)
{
    {
        std::lock_guard lock(configMutex_);
        config_ = config;
    }
    if (running_.load() || thread_.joinable()) {
        std::lock_guard lock(configMutex_);
        if (config_ != nullptr)
            config_->logger.log(LOG_CRITICAL, "Starting portaudiowrapper, but already started!");
        return;
    }
    // After a shutdown both signals are stopped for good; a new thread needs them fresh. Before a
    // first start they are left alone: a request posted early waits in them for this thread.
    if (requestSignal_.isStopped() || replySignal_.isStopped()) {
        requestSignal_.reset();
        replySignal_.reset();
    }
    running_.exchange(true);
    thread_ = platform::startThread(
        platform::ThreadOptions{"portaudio", threadPriority, threadAffinityMask}, [this] { run(); });
}

void PortaudioWrapper::detachConfig(const ZozuzoriInstanceConfig* config) noexcept
{
    std::lock_guard lock(configMutex_);
    if (config_ == config)
        config_ = nullptr;
}

void PortaudioWrapper::shutdown()
{
    running_.exchange(false);
    requestSignal_.stop();
    replySignal_.stop();
    if (!thread_.joinable())
        return;
    try {
        thread_.join();
    } catch (const std::system_error& e) {
        // Joining from the request thread itself: the thread cannot be waited for, so it is let go.
        {
            std::lock_guard lock(configMutex_);
            if (config_ != nullptr)
                config_->logger.logWarning("Failed to join thread: {}", e.what());
        }
        thread_.detach();
    }
}

PortaudioRequest PortaudioWrapper::post(const PortaudioRequest& request)
{
    std::lock_guard caller(callerMutex_);
    {
        std::lock_guard block(blockMutex_);
        request_ = request;
        request_.pointerResult = nullptr;
        request_.result = 0;
        request_.answered = false;
    }
    requestSignal_.add(1);
    replySignal_.wait();
    std::lock_guard block(blockMutex_);
    return request_;
}

void PortaudioWrapper::run()
{
    initializer_ = std::make_unique<PortaudioInitializer>(*this);
    while (running_.load()) {
        requestSignal_.wait();
        if (!running_.load())
            break;
        PortaudioRequest request;
        {
            std::lock_guard block(blockMutex_);
            request = request_;
        }
        // The library call runs without any lock held: a stop request waits for the stream's last
        // block, whose finished callback may take its time.
        execute(request);
        request.code = PortaudioRequestCode::none;
        request.answered = true;
        {
            std::lock_guard block(blockMutex_);
            request_ = request;
        }
        replySignal_.add(1);
    }
    // Every caller waiting now or later returns at once.
    replySignal_.stop();
    {
        std::lock_guard block(blockMutex_);
        request_ = PortaudioRequest{};
    }
    initializer_.reset();
}

void PortaudioWrapper::execute(PortaudioRequest& r)
{
    namespace code = PortaudioRequestCode;
    switch (r.code) {
    case code::deviceInfo: r.pointerResult = library_.deviceInfo(r.index); break;
    case code::deviceCount: r.result = library_.deviceCount(); break;
    case code::hostApiInfo: r.pointerResult = library_.hostApiInfo(r.index); break;
    case code::openStream:
        r.result = library_.openStream(r.streamOut, r.inputParameters, r.outputParameters, r.sampleRate,
            r.framesPerBuffer, r.streamFlags, r.callback, r.stream);
        if (r.result == paNoError)
            ++openStreams_;
        break;
    case code::setFinishedCallback:
        r.result = library_.setStreamFinishedCallback(static_cast<PaStream*>(r.stream), r.finishedCallback);
        break;
    case code::startStream: r.result = library_.startStream(static_cast<PaStream*>(r.stream)); break;
    case code::closeStream:
        r.result = library_.closeStream(static_cast<PaStream*>(r.stream));
        // A failed close leaves nothing the owner could close again: it forgets the handle either way.
        if (openStreams_ > 0)
            --openStreams_;
        break;
    case code::stopStream: r.result = library_.stopStream(static_cast<PaStream*>(r.stream)); break;
    case code::defaultInputDevice: r.result = library_.defaultInputDevice(); break;
    case code::defaultOutputDevice: r.result = library_.defaultOutputDevice(); break;
    case code::formatCheck:
        r.result = library_.isFormatSupported(r.inputParameters, r.outputParameters, r.sampleRate);
        break;
    case code::reinitialize: {
        if (openStreams_ == 0) {
            // Only a full termination makes the library look for devices again, so that a card
            // (or a sound server) that appeared since is found. With no stream open there is no
            // handle that the termination could leave dangling.
            initializer_.reset();
            initializer_ = std::make_unique<PortaudioInitializer>(*this);
        } else {
            // Other streams are open: the new initialisation comes before the old termination.
            // The library counts nested initialisations, so those streams survive; the device
            // list stays as it was.
            auto next = std::make_unique<PortaudioInitializer>(*this);
            initializer_ = std::move(next);
        }
        break;
    }
    default: r = PortaudioRequest{}; break;
    }
}

void PortaudioWrapper::reportInitializeFailure(PaError error)
{
    const char* text = library_.errorText(error);
    std::lock_guard lock(configMutex_);
    if (config_ == nullptr) {
        std::fprintf(stderr, "Failed to initialize portaudio: %s\n", text);
        return;
    }
    config_->statusMessages.post(STATUS_CRITICAL, "Failed to initialize portaudio: {}", text);
    config_->logger.log(LOG_CRITICAL, "Failed to initialize portaudio: {}", text);
    config_->statusMessages.post(STATUS_WARNING, "Cannot list audio devices...");
    config_->logger.log(LOG_WARNING, "Cannot list audio devices...");
}

void PortaudioWrapper::reportTerminateFailure(PaError error)
{
    const char* text = library_.errorText(error);
    std::lock_guard lock(configMutex_);
    if (config_ == nullptr) {
        std::fprintf(stderr, "Failed to terminate portaudio: %s\n", text);
        return;
    }
    config_->logger.log(LOG_ERROR, "Failed to terminate portaudio: {}", text);
}

const PaDeviceInfo* PortaudioWrapper::getDeviceInfo(int device)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::deviceInfo;
    r.index = device;
    return static_cast<const PaDeviceInfo*>(post(r).pointerResult);
}

int PortaudioWrapper::getDeviceCount()
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::deviceCount;
    return post(r).result;
}

const PaHostApiInfo* PortaudioWrapper::getHostApiInfo(int hostApi)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::hostApiInfo;
    r.index = hostApi;
    return static_cast<const PaHostApiInfo*>(post(r).pointerResult);
}

namespace {

// A device-index answer of a request the thread never executed: no device, not device 0.
int deviceAnswer(const PortaudioRequest& r) noexcept
{
    return r.answered ? r.result : paNoDevice;
}

// An error answer of a request the thread never executed: the library did not run it, which must
// not read as success.
PaError errorAnswer(const PortaudioRequest& r) noexcept
{
    return r.answered ? r.result : paNotInitialized;
}

} // namespace

int PortaudioWrapper::getDefaultInputDevice()
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::defaultInputDevice;
    return deviceAnswer(post(r));
}

int PortaudioWrapper::getDefaultOutputDevice()
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::defaultOutputDevice;
    return deviceAnswer(post(r));
}

PaError PortaudioWrapper::isFormatSupported(
    const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate_hz)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::formatCheck;
    r.inputParameters = input;
    r.outputParameters = output;
    r.sampleRate = sampleRate_hz;
    return errorAnswer(post(r));
}

int PortaudioWrapper::findWspDevice()
{
    const int count = getDeviceCount();
    for (int device = 0; device < count; ++device) {
        const PaDeviceInfo* info = getDeviceInfo(device);
        if (info != nullptr && info->name != nullptr && std::strcmp(info->name, "snd_rpi_wsp") == 0)
            return device;
    }
    return -1;
}

PaError PortaudioWrapper::openStream(PaStream** streamOut, const PaStreamParameters* input,
    const PaStreamParameters* output, double sampleRate_hz, unsigned long framesPerBuffer, PaStreamFlags flags,
    PaStreamCallback* callback, void* userData)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::openStream;
    r.streamOut = streamOut;
    r.inputParameters = input;
    r.outputParameters = output;
    r.sampleRate = sampleRate_hz;
    r.framesPerBuffer = framesPerBuffer;
    r.streamFlags = flags;
    r.callback = callback;
    r.stream = userData;
    return errorAnswer(post(r));
}

PaError PortaudioWrapper::setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::setFinishedCallback;
    r.stream = stream;
    r.finishedCallback = callback;
    return errorAnswer(post(r));
}

PaError PortaudioWrapper::startStream(PaStream* stream)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::startStream;
    r.stream = stream;
    return errorAnswer(post(r));
}

PaError PortaudioWrapper::stopStream(PaStream* stream)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::stopStream;
    r.stream = stream;
    return errorAnswer(post(r));
}

PaError PortaudioWrapper::closeStream(PaStream* stream)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::closeStream;
    r.stream = stream;
    return errorAnswer(post(r));
}

void PortaudioWrapper::reinitialize()
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::reinitialize;
    post(r);
}
