/*
 * Turns PortAudio's device list into the sound-card choices for one direction, picks the output
 * device to play on, and orders finished choice lists for display. Listing and default selection
 * first ask whether a device exists outside the legacy host interfaces, then hand that answer to
 * the usability test. Sorting is separate: it builds a byte key from each label and compares only
 * the keys, so it makes no library call.
 */
#include "soundcard/SoundcardEnumerator.h"

#include "foundation/InstanceConfig.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

using namespace ZozuzoriLogger;

SoundcardEnumerator::SoundcardEnumerator(ZozuzoriInstanceConfig* config, PortaudioWrapper& wrapper) noexcept
    : config_(config)
    , wrapper_(wrapper)
{
}

bool SoundcardEnumerator::isLegacyHostApi(PaHostApiTypeId type) noexcept
{
    return type == paDirectSound || type == paMME || type == paOSS;
}

// The legacy refusal comes before the format query, so a refused device is not asked about
// formats. A direction that is neither input nor output ends as not usable.
bool SoundcardEnumerator::isDeviceUsable(int direction, int device, const PaDeviceInfo* deviceInfo,
    const PaHostApiInfo* hostApiInfo, bool refuseLegacyHostApis)
{
    if (deviceInfo == nullptr) {
        deviceInfo = wrapper_.getDeviceInfo(device);
        if (deviceInfo == nullptr) {
            config_->logger.log(LOG_WARNING, "Unknown audio device {:d}", device);
            return false;
        }
    }
    if (hostApiInfo == nullptr) {
        hostApiInfo = wrapper_.getHostApiInfo(deviceInfo->hostApi);
        if (hostApiInfo == nullptr) {
            config_->logger.log(LOG_WARNING, "Unknown host api {} for device {}", deviceInfo->hostApi, device);
            return false;
        }
    }
    if (refuseLegacyHostApis && isLegacyHostApi(hostApiInfo->type))
        return false;

    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.channelCount = 1;
    parameters.sampleFormat = paFloat32;
    parameters.suggestedLatency = 0.0;
    parameters.hostApiSpecificStreamInfo = nullptr;
    const double rate = static_cast<double>(config_->sampleRate);
    // PortAudio takes the input parameters first and the output parameters second. The null one
    // leaves that direction out of the query, so a playback-only card is not failed for lacking
    // inputs.
    if (direction == input) {
        return wrapper_.isFormatSupported(&parameters, nullptr, rate) == paFormatIsSupported
            && deviceInfo->maxInputChannels != 0;
    }
    if (direction == output) {
        return wrapper_.isFormatSupported(nullptr, &parameters, rate) == paFormatIsSupported
            && deviceInfo->maxOutputChannels != 0;
    }
    return false;
}

// Any known device counts, whatever its direction and whether or not it is usable: one
// capture-only device of a non-legacy interface is enough to hide the legacy devices from the
// output list too.
bool SoundcardEnumerator::hasDeviceOutsideLegacyHostApis()
{
    const int count = wrapper_.getDeviceCount();
    for (int device = 0; device < count; ++device) {
        const PaDeviceInfo* deviceInfo = wrapper_.getDeviceInfo(device);
        if (deviceInfo == nullptr)
            continue;
        const PaHostApiInfo* hostApiInfo = wrapper_.getHostApiInfo(deviceInfo->hostApi);
        if (hostApiInfo == nullptr)
            continue;
        if (!isLegacyHostApi(hostApiInfo->type))
            return true;
    }
    return false;
}

void SoundcardEnumerator::listSoundcards(std::vector<SoundcardEntry>& out, int direction)
{
    // Cleared before the direction test, so an unknown direction leaves no old entries behind.
    out.clear();
    if (direction != input && direction != output)
        return;
    const int count = wrapper_.getDeviceCount();
    // Asked once ahead of the loop, since the answer depends on the whole listing and not on the
    // device at hand.
    const bool refuse = hasDeviceOutsideLegacyHostApis();
    for (int device = 0; device < count; ++device) {
        // Listed by the library but gone since (its sound server ended, its card was unplugged):
        // not offered, and not asked about.
        if (!wrapper_.devicePresent(device))
            continue;
        const PaDeviceInfo* deviceInfo = wrapper_.getDeviceInfo(device);
        if (deviceInfo == nullptr) {
            config_->logger.log(LOG_WARNING, "Unknown audio device {:d}", device);
            continue;
        }
        const PaHostApiInfo* hostApiInfo = wrapper_.getHostApiInfo(deviceInfo->hostApi);
        if (hostApiInfo == nullptr) {
            config_->logger.log(LOG_WARNING, "Unknown host api {} for device {}", deviceInfo->hostApi, device);
            continue;
        }
        if (refuse && isLegacyHostApi(hostApiInfo->type))
            continue;
        if (!isDeviceUsable(direction, device, deviceInfo, hostApiInfo, refuse))
            continue;
        // A null name becomes empty text, because fmt does not accept a null C string. A device
        // "Card" without an interface name then reads "Card ()", a form that sortKey looks for.
        const char* deviceName = deviceInfo->name != nullptr ? deviceInfo->name : "";
        const char* hostName = hostApiInfo->name != nullptr ? hostApiInfo->name : "";
        std::string text = fmt::format("{} ({})", deviceName, hostName);
        out.emplace_back(device, text, text);
    }
    // Inputs are not chosen from these lists: only outputs were tested beside the streams.
    if (direction != output)
        return;
    for (const LateDevice& late : wrapper_.lateDevices()) {
        const ListedDevice& device = late.device;
        // Late devices carry their usability and interface type with them, so no format query is
        // made here.
        if (!device.outputUsable || (refuse && isLegacyHostApi(device.hostApiType)))
            continue;
        std::string text = fmt::format("{} ({})", device.identity.device, device.identity.hostApi);
        out.emplace_back(late.number, text, text);
    }
}

// Both texts must match exactly, and the first match wins when two devices carry the same pair. A
// device with a null name is passed over, not read as empty text.
int SoundcardEnumerator::findDevice(const SoundcardIdentity& wanted)
{
    const int count = wrapper_.getDeviceCount();
    for (int device = 0; device < count; ++device) {
        const PaDeviceInfo* deviceInfo = wrapper_.getDeviceInfo(device);
        // A non-null interface implies a non-null device, so the test below may read deviceInfo
        // after checking hostApiInfo alone.
        const PaHostApiInfo* hostApiInfo
            = deviceInfo != nullptr ? wrapper_.getHostApiInfo(deviceInfo->hostApi) : nullptr;
        if (hostApiInfo != nullptr && deviceInfo->name != nullptr && hostApiInfo->name != nullptr
            && wanted.device == deviceInfo->name && wanted.hostApi == hostApiInfo->name)
            return device;
    }
    return -1;
}

int SoundcardEnumerator::findDefaultOutputDevice()
{
    const bool refuse = hasDeviceOutsideLegacyHostApis();
    const int preferred = wrapper_.getDefaultOutputDevice();
    // -1 is the library's "no default device", not a device to complain about.
    if (preferred >= 0 && isDeviceUsable(output, preferred, nullptr, nullptr, refuse))
        return preferred;
    const int count = wrapper_.getDeviceCount();
    for (int device = 0; device < count; ++device) {
        if (isDeviceUsable(output, device, nullptr, nullptr, refuse))
            return device;
    }
    return -1;
}

int SoundcardEnumerator::feedDevice(int chosen)
{
    // Being listed is enough for the chosen device; its format and interface are not tested,
    // unlike those of the fallback.
    if (chosen >= 0 && wrapper_.getDeviceInfo(chosen) != nullptr)
        return chosen;
    return findDefaultOutputDevice();
}

namespace {

// Room for 127 label bytes and a closing zero. Longer labels are cut, so two that differ only
// beyond that compare equal and keep their order.
constexpr std::size_t keySize = 128;
using SortKey = std::array<unsigned char, keySize>;

// The position of the first occurrence of `pattern` in the zero-terminated key, or -1.
int find(const SortKey& key, const char* pattern) noexcept
{
    const char* text = reinterpret_cast<const char*>(key.data());
    const char* at = std::strstr(text, pattern);
    return at == nullptr ? -1 : static_cast<int>(at - text);
}

// Rewrites a host-interface pattern so that it sorts by rank. `lengthRank` (1..4) goes to byte 31
// for the interfaces of other systems whose device names one of them cuts at 31 characters, so
// that a cut name still sorts by interface.
void rankHostApi(SortKey& key, const char* pattern, char rank, unsigned char lengthRank) noexcept
{
    const int at = find(key, pattern);
    if (at < 0)
        return;
    // Replaces the character after the parenthesis: "Card (JACK Audio Connection Kit)" gets "(0"
    // and "Card (ALSA)" gets "(1", so JACK comes first. The pattern cannot be found at this place
    // afterwards, so a test for it must run before the ranking.
    key[static_cast<std::size_t>(at) + 1] = static_cast<unsigned char>(rank);
    if (lengthRank != 0)
        key[31] = lengthRank;
}

// At most 127 bytes are copied into a zero-filled array, so the key stays terminated for find. A
// null label gives an empty key, which sorts first.
SortKey sortKey(const char* label)
{
    SortKey key{};
    if (label != nullptr)
        std::strncpy(reinterpret_cast<char*>(key.data()), label, keySize - 1);

    // 0x01 is below every printable character.
    if (const int at = find(key, "Microsoft"); at >= 0)
        key[static_cast<std::size_t>(at)] = 0x01;
    // The closing parenthesis becomes 0xFF, so "Card ()" sorts after "Card (1LSA)".
    if (const int at = find(key, "()"); at >= 0)
        key[static_cast<std::size_t>(at) + 1] = 0xFF;
    // A name cut to 31 characters before " (MME" and its full form before " (WASAPI" agree in
    // bytes 0 to 30; byte 31 then holds 3 against 1, so WASAPI comes first.
    rankHostApi(key, "(WASAPI", '0', 1);
    rankHostApi(key, "(Kernel Streaming", '1', 2);
    rankHostApi(key, "(MME", '2', 3);
    rankHostApi(key, "(DirectSound", '3', 4);

    // Linux: plug-layer ALSA devices convert the rate silently, so every direct device (and JACK)
    // is offered before them; then JACK before ALSA before OSS for the same device name.
    if (find(key, "(ALSA") >= 0 && find(key, "(hw:") < 0 && key[0] != 0)
        key[0] = 0xFE;
    rankHostApi(key, "(JACK Audio Connection Kit", '0', 0);
    rankHostApi(key, "(ALSA", '1', 0);
    rankHostApi(key, "(OSS", '2', 0);

    // 0xFF is above the 0xFE that marks plug-layer devices.
    if (const int at = find(key, "Stream (via VLC)"); at >= 0)
        key[static_cast<std::size_t>(at)] = 0xFF;
    key[keySize - 1] = 0;
    return key;
}

// Byte-wise comparison of at most 127 unsigned bytes, stopping at the terminating zero.
int compareKeys(const SortKey& a, const SortKey& b) noexcept
{
    for (std::size_t i = 0; i < keySize - 1; ++i) {
        // Tested before the end check, so a key that is a prefix of another sorts first: its zero
        // is the lower byte.
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
        // Stopping here also ignores a rank that rankHostApi wrote to byte 31 behind the end of a
        // short label.
        if (a[i] == 0)
            return 0;
    }
    return 0;
}

} // namespace

void sortSoundcardList(OptionEntry* entries, int count)
{
    if (entries == nullptr || count < 2)
        return;
    std::vector<SortKey> keys;
    keys.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        keys.push_back(sortKey(entries[i].label));
    // A bubble sort: stable, and the lists are a few dozen devices at most.
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (int i = 0; i + 1 < count; ++i) {
            // Only a strictly greater key is moved. Exchanging equal keys would lose the stable
            // order and keep the loop running forever.
            if (compareKeys(keys[static_cast<std::size_t>(i)], keys[static_cast<std::size_t>(i) + 1]) > 0) {
                std::swap(entries[i], entries[i + 1]);
                // Keys are built once, so each must travel with its entry.
                std::swap(keys[static_cast<std::size_t>(i)], keys[static_cast<std::size_t>(i) + 1]);
                exchanged = true;
            }
        }
    }
}
