#pragma once

#include <cstdint>

// One other network as the operator configures it (an entry of the EON list).
struct RdsEonEntry {
    bool enabled = false;
    std::int32_t psn = -1; // programme service number 0..255 of its slot; anything else: its own slot
    std::int32_t pi = 0; // PI(ON); the network is sent only while it is above 0
    char ps[9] = {}; // PS(ON), 8 characters
    std::int32_t pty = 0;
    std::int32_t pin = 0; // PIN(ON) as a 16-bit word
    bool ta = false;
    bool tp = false;
    std::int32_t linkage = 0;
    char afText[3073] = {}; // e.g. "4 91.1 92.2 93.3" (method A list) or "5 91.1 92.2" (mapped pair)
    bool sendLinkage = true;
    bool burst14B = true; // a rise of its TA starts a burst of eight 14B groups
    bool sendPin = true;
};

// Every RDS setting the operator can change, as the pages show and store them. The encoder keeps
// one of these as in force: the RDS settings transfer stores each changed value into it and then
// copies it into the running parts, which never read the record.
struct RdsSettings {
    static constexpr int templateCapacity = 8192;
    static constexpr int eonEntryCount = 10;
    static constexpr int afListCount = 10; // method-B retransmission lists 1..10 (index 0..9)
    static constexpr int afTextCapacity = 1440;

    RdsSettings() noexcept;

    char psTemplate[templateCapacity + 1] = {};
    char radioTextTemplate[templateCapacity + 1] = {};
    char ptynTemplate[templateCapacity + 1] = {};
    bool radioTextOn = true;
    bool clockTimeOn = true;
    bool ptynOn = false;
    float taTimeout = 120.0f; // seconds
    bool taTimeoutOn = false;
    std::int32_t afMethod = 0; // 0 method A, 1 method B, 2 method B for retransmission
    std::int32_t afBTuningFrequency = -1; // AF code of the station's own frequency (list 0)
    std::int32_t pi = 0xFFFF;
    bool artificialHead = false;
    bool compressed = true;
    bool dynamicPty = false;
    bool ta = false;
    bool tp = false;
    bool music = true;
    std::int32_t pty = 0;
    std::int32_t afListA[25]; // method A: AF codes, -1 unused, LF/MF as code + 204
    bool groupSequenceOn = false;
    char groupSequence[1024] = {};
    char extendedGroupSequence[1024] = {};
    bool eonOn = false;
    bool eonFilterPsn = false;
    RdsEonEntry eon[eonEntryCount];
    char afBTexts[afListCount][3][afTextCapacity] = {}; // per list: tuning, same programme, regional
    bool afBFlags[2][206] = {}; // list 0: same-programme and regional flag per AF code
    bool windows1252Input = true; // convert PS and RadioText to the RDS character set
    // Slow labelling codes sent in 1A while their switch is on (8 bits each).
    bool eccOn = false;
    std::int32_t ecc = 0; // extended country code
    bool languageOn = false;
    std::int32_t language = 0;
    bool ewsOn = false;
    std::int32_t ews = 0; // emergency warning value
    // The programme item number, sent while its switch is on as day x 2048 + hour x 64 + minute.
    bool pinOn = false;
    std::int32_t pinDay = 1; // 1 to 31
    std::int32_t pinHour = 0; // 0 to 23
    std::int32_t pinMinute = 0; // 0 to 59
    std::int32_t eonItemCount = 1; // EON entries in use (the EON list's count, at least one)
};
