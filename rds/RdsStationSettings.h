#pragma once

#include <atomic>
#include <cstdint>

// The station settings that the groups carry, shared by all eight group builders so that every
// builder sees the same values. The settings threads write single fields at any time; the
// bit-supply thread reads each field once where a group needs it. Every field is atomic.
struct RdsStationSettings {
    static constexpr int afListCount = 11; // list 0: the station's own method-B list; 1..10 retransmission
    static constexpr int afFlagCount = 206; // AF codes 0..205

    RdsStationSettings() noexcept;
    RdsStationSettings(const RdsStationSettings&) = delete;
    RdsStationSettings& operator=(const RdsStationSettings&) = delete;

    std::atomic<std::int32_t> pi{0xFFFF};
    std::atomic<bool> tp{false};
    std::atomic<bool> ta{false};
    std::atomic<std::int32_t> pty{0}; // programme type 0..31 (masked to 5 bits when sent)
    std::atomic<bool> music{true}; // music (1) or speech (0)
    std::atomic<bool> diStereo{true}; // decoder identification d0; no setting changes it
    std::atomic<bool> diArtificialHead{false}; // d1
    std::atomic<bool> diCompressed{true}; // d2
    std::atomic<bool> diDynamicPty{false}; // d3
    // Convert the PS and RadioText characters from Windows-1252 to the RDS character set ("Windows-1252
    // input"); the programme type name is always converted.
    std::atomic<bool> convertCharacters{true};

    // Alternative frequencies.
    std::atomic<std::int32_t> afMethod{0}; // 0 method A, 1 method B, other: method B for retransmission
    std::atomic<std::int32_t> afCodes[25]; // method A list: -1 unused, 0..204 VHF code, above 204 LF/MF code + 204
    std::atomic<std::int32_t> afTuning[afListCount]; // tuning frequency code per list, -1 none
    std::atomic<std::uint8_t> afSame[afListCount][afFlagCount]; // same-programme flag per AF code
    std::atomic<std::uint8_t> afRegional[afListCount][afFlagCount]; // regional-variant flag per AF code

    // Slow labelling codes and programme item number (1A).
    std::atomic<std::int32_t> slowLabels[8]; // value per variant; 0 or less: none (0 ECC, 3 language, 7 EWS)
    std::atomic<std::int32_t> pin{-1}; // day << 11 | hour << 6 | minute, -1 none
    std::atomic<std::int32_t> fast1ALeft{0}; // 1A slots still due at the faster rate after a PIN change

    // Fast switching information (15B): armed by a change of TA.
    std::atomic<bool> switchingPending{false};
    std::atomic<std::int32_t> switchingLeft{0};

    std::atomic<bool> eonEnabled{false};
};
