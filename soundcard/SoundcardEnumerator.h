#pragma once

#include "soundcard/PortaudioWrapper.h"
#include "tables/OptionEntry.h"

#include <portaudio.h>

#include <array>
#include <cstdint>
#include <vector>

class ZozuzoriInstanceConfig;

// The sound cards the operator can choose from, and the output device used when none is chosen.
// A device is usable in a direction when the library accepts one channel of 32-bit float samples
// at the instance's output rate there and the device has channels in that direction. Devices of the
// legacy host interfaces (OSS, which on Linux is ALSA's emulation, and the DirectSound and MME
// interfaces of other systems) are offered only where no device of another interface exists.
//
// A small value object built on the caller's stack; every library call blocks on the wrapper's
// request thread. Runs on any non-real-time thread.
class SoundcardEnumerator {
public:
    enum Direction : int {
        output = 0,
        input = 1,
    };

    explicit SoundcardEnumerator(
        ZozuzoriInstanceConfig* config, PortaudioWrapper& wrapper = PortaudioWrapper::instance()) noexcept;

    // Fills `out` with the usable devices of one direction in device order, each with the texts
    // "<device name> (<host interface name>)", leaving out those the library listed but that have
    // gone since (PortaudioWrapper::devicePresent). The output list ends with the usable devices
    // that a listing beside the playing streams found since (PortaudioWrapper::lateDevices), a
    // JACK client that joined the sound server among them, numbered after the library's own. Any
    // other direction gives an empty list.
    void listSoundcards(std::vector<SoundcardEntry>& out, int direction);

    // Null information pointers are fetched from the library; a device or host interface it does
    // not know is logged and not usable.
    bool isDeviceUsable(int direction, int device, const PaDeviceInfo* deviceInfo = nullptr,
        const PaHostApiInfo* hostApiInfo = nullptr, bool refuseLegacyHostApis = false);

    // True when at least one device belongs to a host interface that is not a legacy one.
    bool hasDeviceOutsideLegacyHostApis();

    // The library's default output device when it is usable, otherwise the first usable output
    // device, or -1 when there is none.
    int findDefaultOutputDevice();

    // The device the stream that feeds the transmitter plays on when `chosen` is its number: the
    // chosen device while the library lists it now, else (nothing chosen, or a card that is not
    // there) the default output device, or -1 when there is none.
    int feedDevice(int chosen);

    // The number of the device of the library's current listing that is `device`, or -1.
    int findDevice(const SoundcardIdentity& device);

    // DirectSound, MME and OSS.
    static bool isLegacyHostApi(PaHostApiTypeId type) noexcept;

private:
    ZozuzoriInstanceConfig* config_;
    PortaudioWrapper& wrapper_;
};

// Orders sound-card choices in place by their labels, stably: labels starting with "Microsoft"
// first; among labels that agree up to the host interface JACK before ALSA before OSS (and on other
// systems WASAPI, Kernel Streaming, MME, DirectSound in that order); ALSA plug-layer devices (not
// "hw:") after every direct device, labels with an empty host interface "()" after their equals,
// and "Stream (via VLC)" last.
void sortSoundcardList(OptionEntry* entries, int count);

// Room for the sound-card choices of one option row: 256 entries and the count in use.
struct SoundcardOptionTable {
    std::array<OptionEntry, 256> entries{};
    std::int32_t count = 0;
};
