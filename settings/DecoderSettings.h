#pragma once

#include <array>
#include <cstdint>

// Every setting of the standalone decoder as the parameter pages see it, with its default. The
// pages copy edited values in here; nothing in the running chain reads it: the settings transfer
// (AudioInterface::applySettings) passes each change on.
//
// Texts are fixed arrays holding a NUL-terminated string, one longer than the text may be.
struct DecoderSettings {
    static constexpr int portSlots = 8;
    static constexpr std::int32_t defaultPort = 8854;

    template <std::size_t N> using Text = std::array<char, N + 1>;

    bool enabled = true; // decoder running
    std::int32_t portCount = 1; // listening ports in use, 1 to 8
    bool protectStream = false; // accept only protected streams
    Text<128> newPassword{}; // a key is derived from it, then it is cleared
    Text<32> newKey{}; // key text entered for installation, cleared once installed
    Text<32> activeKey{}; // the installed key, 32 hexadecimal characters
    std::array<std::int32_t, portSlots> port = filled<std::int32_t>(defaultPort); // UDP port per slot
    std::array<std::int32_t, portSlots> portPriority{}; // 0 or 1 per slot
    std::int32_t soundcardIndex = 0; // output sound card (the start-up sets the default card)
    float outputVolume = 1.0f; // linear MPX gain, 1.0 = 0 dB
    float delay = 1.0f; // seconds, 0.022 to 14
    float gpsPreciseDelay = 0.0f; // seconds, -0.001 to 0.001, GPS mode only
    bool tiltOn = false;
    float tiltRc = 5.0f; // -5 to 5
    bool highTiltOn = false;
    float highTiltRc = 0.0f; // 0 to 5
    bool backupOn = false;
    Text<260> backupFile{};
    float backupTimeout = 60.0f; // seconds, 0 to 120
    bool backupForced = false;
    bool backupShortDrops = false;
    float dropoutMeasureTime = 180.0f; // seconds, 60 to 1,200
    float dropoutOnAbove = 0.25f; // share of the window, 0 to 0.5
    float dropoutOffBelow = 0.2f; // share of the window, 0 to 0.5
    float dropoutMinimumSeconds = 5.0f; // seconds, 0 to 60
    float dropoutMinimumCount = 2.5f; // 0 to 10
    bool testToneOn = false;
    std::int32_t testSignal = 0; // index in the test-signal option list
    float testToneFrequency = 400.0f; // Hz, 0 to 80,000
    bool keyAvailable = false; // written by the settings transfer
    std::array<Text<64>, portSlots> multicastAddress{}; // group per slot, empty = none
    std::array<Text<64>, portSlots> multicastInterface{}; // adapter address per slot, empty = any
    std::array<std::int32_t, portSlots> multicastNic{}; // adapter choice per slot, 0 = automatic
    bool demodOn = false;
    std::int32_t deemphasis = 1; // 0 none, 1 50 us, 2 75 us
    std::int32_t demodDevice = 0;
    float demodVolume = 1.0f;
    float backupRewindHours = 0.0f; // hours
    bool notifyNoStream = false;
    bool notifyStreamOk = false;
    bool gpsEnabled = false; // lock the output clock to GPS time
    std::int32_t gpsDeviceSelection = -1; // choice in the GPS time-source option list
    std::int32_t gpsBaudrate = 9600; // bit/s
    Text<256> gpsDeviceName{};
    bool measureLoopbackDelay = false;
    float gpsClockOffset = 0.0f; // seconds, -1 to 1
    bool rdsOverrideOn = false;
    std::int32_t rdsOverrideMode = 0; // choice in the RDS replacement option list
    float rdsLevel = 4.5f; // percent, 2.5 to 9
    Text<31> description{};

private:
    template <typename T> static constexpr std::array<T, portSlots> filled(T value)
    {
        std::array<T, portSlots> a{};
        a.fill(value);
        return a;
    }
};
