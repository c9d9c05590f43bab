#pragma once

#include <array>
#include <cstdint>

// Every setting of the standalone decoder as the parameter pages see it. The pages copy edited
// values in here; nothing in the running chain reads it: the settings transfer passes each change
// on.
//
// Every member is declared once, with its identifier, settings-file key, range and default, in
// the declaration table (settings/DecoderSettingTable.cpp); the constructor takes the defaults from
// there, so this header carries no default values of its own.
//
// Texts are fixed arrays holding a NUL-terminated string, one longer than the text may be.
struct DecoderSettings {
    static constexpr int portSlots = 8;

    template <std::size_t N> using Text = std::array<char, N + 1>;

    // Every member at its declared default.
    DecoderSettings() noexcept;

    bool enabled; // decoder running
    std::int32_t portCount; // listening ports in use, 1 to 8
    bool protectStream; // accept only protected streams
    Text<128> newPassword; // a key is derived from it, then it is cleared
    Text<32> newKey; // key text entered for installation, cleared once installed
    Text<32> activeKey; // the installed key, 32 hexadecimal characters
    std::array<std::int32_t, portSlots> port; // UDP port per slot, 1 to 65,535
    std::array<std::int32_t, portSlots> portPriority; // 0 or 1 per slot
    std::int32_t soundcardIndex; // output sound card, -1 for none chosen: the system's default output
    float outputVolume; // linear MPX gain, 1.0 = 0 dB
    float delay; // seconds, 0.022 to 14
    float gpsPreciseDelay; // seconds, -0.001 to 0.001, GPS mode only
    bool tiltOn;
    float tiltRc; // seconds, -5 to 5
    bool highTiltOn;
    float highTiltRc; // microseconds, 0 to 5 (the drop-off correction's time constant)
    bool backupOn;
    Text<260> backupFile;
    float backupTimeout; // seconds, 0 to 120
    bool backupForced;
    bool backupShortDrops;
    float dropoutMeasureTime; // seconds, 60 to 1,200
    float dropoutOnAbove; // share of the window, 0 to 0.5
    float dropoutOffBelow; // share of the window, 0 to 0.5
    float dropoutMinimumSeconds; // seconds, 0 to 60
    float dropoutMinimumCount; // 0 to 10
    bool testToneOn;
    std::int32_t testSignal; // value of the test-signal option list
    float testToneFrequency; // Hz, 0 to 80,000
    bool keyAvailable; // written by the settings transfer
    std::array<Text<64>, portSlots> multicastAddress; // group per slot, empty = none
    std::array<Text<64>, portSlots> multicastInterface; // adapter address per slot, empty = any
    std::array<std::int32_t, portSlots> multicastNic; // adapter choice per slot, 0 = automatic
    bool demodOn;
    std::int32_t deemphasis; // 0 none, 1 50 us, 2 75 us
    std::int32_t demodDevice; // monitoring sound card, -1 for none chosen: no monitoring card
    float demodVolume; // linear gain
    float backupRewindHours; // hours, 0 ("always") to 24 ("never")
    bool notifyNoStream;
    bool notifyStreamOk;
    bool gpsEnabled; // lock the output clock to GPS time
    std::int32_t gpsDeviceSelection; // value of the GPS time-source option list
    std::int32_t gpsBaudrate; // bit/s
    Text<256> gpsDeviceName;
    bool measureLoopbackDelay;
    float gpsClockOffset; // seconds, -1 to 1
    bool rdsOverrideOn;
    std::int32_t rdsOverrideMode; // value of the RDS replacement option list
    float rdsLevel; // percent, 2.5 to 9
    Text<31> description;
};
