/*
 * Builds the fixed list of settings-file section records at compile time and binds a few named
 * references to single entries of it. Each reference goes through a search by name that runs in
 * the compiler, so at run time a reference is a plain address into the list. Code elsewhere takes
 * a section through these references and reads its effective name. A record can be moved freely,
 * but renaming one that a reference looks up stops the build until the lookup text is changed too.
 */
#include "tables/SettingsSections.h"

#include <string_view>

// The first number must equal the names given, because the lookup below relies on it, while
// effectiveName() looks only at whether the second name is empty. Three records, starting with
// "Global processing settings", "FM Transmitter" and "Clipper", all resolve to "Common" and so
// share one section of the file. The size is repeated in the header's declaration and must change
// with it; a size larger than the entries would leave records whose names are null.
constexpr std::array<SettingsSection, 87> userRightsSections{{
    {1, "User rights", ""},
    {1, "Quick adjust", ""},
    {1, "Presets", ""},
    {1, "Multiple instances", ""},
    {1, "Web interface", ""},
    {1, "Soundcard - Input", ""},
    {1, "Soundcard - Input 2", ""},
    {1, "Soundcard - Normal output", ""},
    {1, "Low latency output", ""},
    {1, "Input sound card", ""},
    {1, "Demodulated output sound card", ""},
    {1, "FM output sound card", ""},
    {1, "ASIO", ""},
    {1, "Zeltra Zozuzori Encoder", ""},
    {1, "Zeltra Zozuzori Decoder", ""},
    {1, "AM Reprocessor", ""},
    {1, "Zozuzori RDS override", ""},
    {1, "I/O self test", ""},
    {1, "Output stream", ""},
    {2, "Streaming/DAB/HD", "Lossy compression output optimization"},
    {2, "NexilWQX Configuration", "Zivuzod Configuration"},
    {1, "Skin and sizes", ""},
    {2, "Global processing settings", "Common"},
    {1, "Watermarking", ""},
    {2, "Polling", "Zivuzod Dynamic Settings"},
    {2, "Direct soundcard access", "FM Transmitter"},
    {1, "Direct soundcard access", ""},
    {2, "FM SCA", "Side Channels"},
    {1, "FM Transmitter", ""},
    {2, "FM Transmitter", "Common"},
    {1, "AM Transmitter", ""},
    {1, "HD", ""},
    {1, "BS412", ""},
    {2, "FM Transmitter", "BS412"},
    {2, "BS412", "Singleband Compressor"},
    {2, "Composite Clipper", "BS412"},
    {1, "FM Analyzer", ""},
    {1, "Speech Detection", ""},
    {1, "Natural Dynamics 2", ""},
    {2, "AGC", "Pre Compressor"},
    {2, "AGC Bass (DEPRECATED)", "Pre Compressor Bass"},
    {1, "Post Agc Compressor", ""},
    {1, "Phase Rotator", ""},
    {1, "Phase Equalizer", ""},
    {1, "Spectrum Correction", ""},
    {1, "Spectrum Bass Correction", ""},
    {1, "Low Level Boost", ""},
    {1, "Stereo", ""},
    {1, "Stereo Delay", ""},
    {1, "Stereo L-R Reverb", ""},
    {1, "Channel Delay", ""},
    {1, "Equalizer", ""},
    {1, "Multiband Compressor", ""},
    {2, "Multiband Compressor 1", "Multiband Compressor 3"},
    {2, "Multiband Compressor 2", "Multiband Compressor 5"},
    {1, "Absolute Highs", ""},
    {1, "Highs Exciter", ""},
    {1, "Singleband Compressor 2", ""},
    {1, "Singleband Compressor", ""},
    {1, "True Bass", ""},
    {1, "Bass Boost", ""},
    {1, "Bass Clipper", ""},
    {1, "Bass Exciter", ""},
    {1, "Basstardizer", ""},
    {1, "Basskorvenzer", ""},
    {2, "Bandpass Filter", "Output Filter"},
    {1, "Final Limiter", ""},
    {2, "Clipper", "Common"},
    {2, "Clipper", "Lossy compression output optimization"},
    {1, "Delossifier", ""},
    {1, "VoxAmplifier", ""},
    {1, "DeReverb", ""},
    {1, "Noise Gate", ""},
    {1, "FM Hiss", ""},
    {1, "PNR", ""},
    {1, "Declipper", ""},
    {1, "Dequantizer", ""},
    {1, "Microphone", ""},
    {1, "Microphone - Dehummer", ""},
    {1, "Microphone - DeReverb", ""},
    {1, "Microphone - Noise gate", ""},
    {1, "Microphone - AGC", ""},
    {1, "Microphone - Multiband compressor", ""},
    {1, "Microphone - Singleband Compressor", ""},
    {1, "Relay", ""},
    {1, "Preset info", ""},
    {1, "Recent presets", ""},
}};

// The named records are found by name once, at compile time, so a reordered list cannot make
// them point at the wrong record.
namespace {

// Returns the position of the first one-name record whose name matches exactly, including case.
constexpr std::size_t indexOf(std::string_view name)
{
    // Records with two names are passed over, since their first name is not the section they save
    // under. "Direct soundcard access" gives 26, not 25, because record 25 carries "FM
    // Transmitter" as its second name.
    for (std::size_t i = 0; i < userRightsSections.size(); ++i)
        if (userRightsSections[i].count == 1 && name == userRightsSections[i].first)
            return i;
    // Reaching a throw is not allowed in a constant expression, so a misspelt name fails the build
    // instead of throwing in the running program.
    throw "no one-name section record with this name";
}

} // namespace

// constinit demands that the reference is bound before any dynamic initialisation, so static
// tables in other source files can use it whatever their order.
constinit const SettingsSection& sectionUserRights = userRightsSections[indexOf("User rights")];
constinit const SettingsSection& sectionWebInterface = userRightsSections[indexOf("Web interface")];
constinit const SettingsSection& sectionDemodulatedOutput
    = userRightsSections[indexOf("Demodulated output sound card")];
constinit const SettingsSection& sectionFmOutput = userRightsSections[indexOf("FM output sound card")];
constinit const SettingsSection& sectionDecoder = userRightsSections[indexOf("Zeltra Zozuzori Decoder")];
constinit const SettingsSection& sectionRdsOverride = userRightsSections[indexOf("Zozuzori RDS override")];
constinit const SettingsSection& sectionPresetInfo = userRightsSections[indexOf("Preset info")];
