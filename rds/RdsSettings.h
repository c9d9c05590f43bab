#pragma once

#include <cstdint>

// One other network as the operator configures it (an entry of the EON list).
struct RdsEonEntry {
    bool enabled{};
    std::int32_t psn{}; // programme service number 0..255 of its slot; anything else: its own slot
    std::int32_t pi{}; // PI(ON); the network is sent only while it is above 0
    char ps[9] = {}; // PS(ON), 8 characters
    std::int32_t pty{};
    std::int32_t pin{}; // PIN(ON) as a 16-bit word
    bool ta{};
    bool tp{};
    std::int32_t linkage{};
    char afText[3073] = {}; // e.g. "4 91.1 92.2 93.3" (method A list) or "5 91.1 92.2" (mapped pair)
    bool sendLinkage{};
    bool burst14B{}; // a rise of its TA starts a burst of eight 14B groups
    bool sendPin{};
};

// Every RDS setting the operator can change, as the pages show and store them. The encoder keeps
// one of these as in force: the RDS settings transfer stores each changed value into it and then
// copies it into the running parts, which never read the record. Declared once, with keys, range
// and default, in rds/RdsSettingTable.cpp; the constructor takes the defaults from there.
struct RdsSettings {
    static constexpr int templateCapacity = 8192;
    static constexpr int eonEntryCount = 10;
    static constexpr int afListCount = 10; // method-B retransmission lists 1..10 (index 0..9)
    static constexpr int afTextCapacity = 1440;

    // Every member at its declared default.
    RdsSettings() noexcept;

    char psTemplate[templateCapacity + 1] = {};
    char radioTextTemplate[templateCapacity + 1] = {};
    char ptynTemplate[templateCapacity + 1] = {};
    bool radioTextOn{};
    bool clockTimeOn{};
    bool ptynOn{};
    float taTimeout{}; // seconds
    bool taTimeoutOn{};
    std::int32_t afMethod{}; // 0 method A, 1 method B, 2 method B for retransmission
    std::int32_t afBTuningFrequency{}; // AF code of the station's own frequency (list 0)
    std::int32_t pi{};
    bool artificialHead{};
    bool compressed{};
    bool dynamicPty{};
    bool ta{};
    bool tp{};
    bool music{};
    std::int32_t pty{};
    std::int32_t afListA[25]; // method A: AF codes, -1 unused, LF/MF as code + 204
    bool groupSequenceOn{};
    char groupSequence[1024] = {};
    char extendedGroupSequence[1024] = {};
    bool eonOn{};
    bool eonFilterPsn{};
    RdsEonEntry eon[eonEntryCount];
    char afBTexts[afListCount][3][afTextCapacity] = {}; // per list: tuning, same programme, regional
    bool afBFlags[2][206] = {}; // list 0: same-programme and regional flag per AF code
    bool windows1252Input{}; // convert PS and RadioText to the RDS character set
    // Slow labelling codes sent in 1A while their switch is on (8 bits each).
    bool eccOn{};
    std::int32_t ecc{}; // extended country code
    bool languageOn{};
    std::int32_t language{};
    bool ewsOn{};
    std::int32_t ews{}; // emergency warning value
    // The programme item number, sent while its switch is on as day x 2048 + hour x 64 + minute.
    bool pinOn{};
    std::int32_t pinDay{}; // 1 to 31
    std::int32_t pinHour{}; // 0 to 23
    std::int32_t pinMinute{}; // 0 to 59
    std::int32_t eonItemCount{}; // EON entries in use (the EON list's count, at least one)
};
