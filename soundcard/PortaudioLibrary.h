#pragma once

#include <portaudio.h>

// The sound-card library calls the program makes, behind one interface so that the request
// thread, the streams and the device list can run against a scripted library in tests (opens
// that fail, streams that stop calling back, device tables of any shape). The process uses
// system(), which forwards every call to PortAudio unchanged.
//
// Every operation except errorText runs on the request thread of PortaudioWrapper only.
class PortaudioLibrary {
public:
    virtual ~PortaudioLibrary() = default;

    virtual PaError initialize() = 0;
    virtual PaError terminate() = 0;
    // A fixed text for an error code; safe on any thread.
    virtual const char* errorText(PaError error) = 0;

    virtual PaDeviceIndex deviceCount() = 0;
    virtual const PaDeviceInfo* deviceInfo(PaDeviceIndex device) = 0;
    virtual const PaHostApiInfo* hostApiInfo(PaHostApiIndex hostApi) = 0;
    virtual PaDeviceIndex defaultInputDevice() = 0;
    virtual PaDeviceIndex defaultOutputDevice() = 0;
    virtual PaError isFormatSupported(
        const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate_hz)
        = 0;

    virtual PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
        double sampleRate_hz, unsigned long framesPerBuffer, PaStreamFlags flags, PaStreamCallback* callback,
        void* userData)
        = 0;
    virtual PaError setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) = 0;
    virtual PaError startStream(PaStream* stream) = 0;
    virtual PaError stopStream(PaStream* stream) = 0;
    virtual PaError closeStream(PaStream* stream) = 0;

    // PortAudio itself.
    static PortaudioLibrary& system();
};
