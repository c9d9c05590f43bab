#pragma once

#include "settings/DecoderSettings.h"

#include <array>
#include <cstdint>

// What the settings transfer last handed to the running chain, one copy per setting, and the
// receiver destination that serves each port slot. The initial values differ from the settings'
// defaults wherever the first transfer must pass the default on; a switch-off returns the whole
// record to them, so that everything is passed on again at the next switch-on.
struct AppliedDecoderState {
    static constexpr int portSlots = DecoderSettings::portSlots;
    template <std::size_t N> using Text = DecoderSettings::Text<N>;

    bool enabled = false;
    std::array<std::int32_t, portSlots> destinationId = filled(-1); // -1: no destination
    std::int32_t activePortCount = 0;
    std::array<std::int32_t, portSlots> port = filled(-1);
    std::array<std::int32_t, portSlots> portPriority = filled(-1);
    float delay = -1.0f;
    float gpsPreciseDelay = -1.0f;
    float outputVolume = -1.0f;
    float backupTimeout = -1.0f;
    bool backupActive = false;
    bool backupForced = false;
    bool backupShortDrops = false;
    float dropoutMeasureTime = 180.0f;
    float dropoutOnAbove = 0.25f;
    float dropoutOffBelow = 0.2f;
    float dropoutMinimumSeconds = 5.0f;
    float dropoutMinimumCount = 2.5f;
    bool tiltOn = false;
    float tiltRc = 5.0f;
    bool highTiltOn = false;
    float highTiltRc = -1.0f;
    Text<260> backupFile{};
    bool testToneOn = false;
    std::int32_t testSignal = -1;
    float testToneFrequency = -1.0f;
    bool streamProtection = false;
    std::array<Text<64>, portSlots> multicastAddress{};
    std::array<Text<64>, portSlots> multicastInterface{};
    std::int32_t soundcardIndex = -2;
    bool demodOn = false;
    std::int32_t deemphasis = -1;
    std::int32_t demodDevice = -2;
    float demodVolume = 1.0f;
    float backupRewindHours = 0.0f;
    bool notifyNoStream = false;
    bool notifyStreamOk = false;
    bool gpsEnabled = false;
    std::int32_t gpsDeviceSelection = -1;
    std::int32_t gpsBaudrate = -1;
    Text<256> gpsDeviceName{};
    bool measureLoopbackDelay = false;
    float gpsClockOffset = 0.0f;
    std::int32_t rdsOverrideMode = 0; // the mode last sent, 0 while the override is off
    float rdsLevel = 4.5f;

private:
    static constexpr std::array<std::int32_t, portSlots> filled(std::int32_t value)
    {
        std::array<std::int32_t, portSlots> a{};
        a.fill(value);
        return a;
    }
};
