#pragma once

#include "tables/OptionEntry.h"

#include <array>

// The static option tables of the enumerated parameters. Constant data: present before main,
// never changed, read by any thread without a lock. Rows bind a table as an OptionTable (address
// and real length) together with the number of entries they offer (offeredOptions).

// Access-level masks of the user accounts' rights rows; two separate tables with one content.
extern const std::array<OptionEntry, 3> settingsAccessLevelOptions;
extern const std::array<OptionEntry, 3> adminAccessLevelOptions;
extern const std::array<OptionEntry, 3> deemphasisTimeOptions;
extern const std::array<OptionEntry, 5> rdsReplacementOptions;
extern const std::array<OptionEntry, 17> gpsTimeSourceOptions;
extern const std::array<OptionEntry, 11> baudRateOptions;
extern const std::array<OptionEntry, 12> testSignalOptions;
extern const std::array<OptionEntry, 2> afMethodOptions;
extern const std::array<OptionEntry, 31> pinDayOptions;
extern const std::array<OptionEntry, 24> pinHourOptions;
extern const std::array<OptionEntry, 60> pinMinuteOptions;
extern const std::array<OptionEntry, 351> fmFrequencyOptions;
extern const std::array<OptionEntry, 351> fmFrequencyOptions10kHz;
extern const std::array<OptionEntry, 32> rdsPtyOptions;
extern const std::array<OptionEntry, 32> rbdsPtyOptions;
extern const std::array<OptionEntry, 256> eonPsnOptions;
// The words of the stream's state and of what the FM output plays, as the pages show them (the
// rows keep the numbers, which the control APIs report).
extern const std::array<OptionEntry, 3> streamStateNames;
extern const std::array<OptionEntry, 3> outputStateNames;

// The method-B tuning frequency offers only the FM part of fmFrequencyOptions (values -1 to 204).
inline constexpr std::int32_t fmTuningFrequencyOptionCount = 206;
