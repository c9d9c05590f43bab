#include "soundcard/PortaudioLibrary.h"

namespace {

class SystemPortaudioLibrary final : public PortaudioLibrary {
public:
    PaError initialize() override { return Pa_Initialize(); }
    PaError terminate() override { return Pa_Terminate(); }
    const char* errorText(PaError error) override { return Pa_GetErrorText(error); }
    PaDeviceIndex deviceCount() override { return Pa_GetDeviceCount(); }
    const PaDeviceInfo* deviceInfo(PaDeviceIndex device) override { return Pa_GetDeviceInfo(device); }
    const PaHostApiInfo* hostApiInfo(PaHostApiIndex hostApi) override { return Pa_GetHostApiInfo(hostApi); }
    PaDeviceIndex defaultInputDevice() override { return Pa_GetDefaultInputDevice(); }
    PaDeviceIndex defaultOutputDevice() override { return Pa_GetDefaultOutputDevice(); }
    PaError isFormatSupported(
        const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate_hz) override
    {
        return Pa_IsFormatSupported(input, output, sampleRate_hz);
    }
    PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
        double sampleRate_hz, unsigned long framesPerBuffer, PaStreamFlags flags, PaStreamCallback* callback,
        void* userData) override
    {
        return Pa_OpenStream(stream, input, output, sampleRate_hz, framesPerBuffer, flags, callback, userData);
    }
    PaError setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) override
    {
        return Pa_SetStreamFinishedCallback(stream, callback);
    }
    PaError startStream(PaStream* stream) override { return Pa_StartStream(stream); }
    PaError stopStream(PaStream* stream) override { return Pa_StopStream(stream); }
    PaError closeStream(PaStream* stream) override { return Pa_CloseStream(stream); }
};

} // namespace

PortaudioLibrary& PortaudioLibrary::system()
{
    static SystemPortaudioLibrary library;
    return library;
}
