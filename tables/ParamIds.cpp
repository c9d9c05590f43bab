/*
 * Finds the symbolic name of a parameter identifier and pins, at compile time, the numbers that
 * other code depends on. One definition list is included three times, to make the sorted
 * identifiers, the block of names and the offsets into that block. All three therefore share one
 * order, and a position found in the first selects the offset that leads to the name.
 */
#include "tables/ParamIds.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>

// Identifiers that code elsewhere relies on by number.
static_assert(PARAM_CpuQuality == 0 && ID_WANTED_NETWORK_SETTINGS == 14648);
// Pinning both ends of a series fixes its length too: 127 to 151 leaves exactly 25 numbers for
// AltFreq1 to AltFreq25.
static_assert(PARAM_FM_RDS_PTY == 117 && PARAM_FM_RDS_AltFreq1 == 127 && PARAM_FM_RDS_AltFreq25 == 151);
static_assert(PARAM_WebserverEnable == 524 && PARAM_WebserverPort == 525);
static_assert(PARAM_WebServer_Whitelist == 4121);
static_assert(PARAM_CRVL_Decoder_Enabled == 4646 && PARAM_CRVL_Decoder_Port == 4647);
static_assert(PARAM_CRVL_Decoder_SubscribeMulticastIP == 5889);
static_assert(PARAM_UECP_EonPsnSelection_S000 == 5897 && PARAM_UECP_EonPsnSelection_S011 == 5908);
static_assert(PARAM_FM_RDS_AFAB == 5914 && PARAM_FM_RDS_AFB_TUNINGFREQ == 5915);
static_assert(PARAM_RDS_AFB_SAME_875 == 5916 && PARAM_RDS_AFB_LOCAL_875 == 6122);
static_assert(PARAM_FM_RDS_PIN_ON == 6328 && PARAM_FM_RDS_PIN_MINUTE == 6331);
static_assert(PARAM_UECP_EonPsnPty_S000 == 6403 && PARAM_UECP_EonOn_S000 == 6487);
static_assert(PARAM_DEM_DeeemphasisTime == 6672);
static_assert(PARAM_CRVL_FileNotifyReceivingNoStreamEnabled == 6676);
static_assert(PARAM_CRVL_FileNotifyReceivingStreamOkEnabled == 6677);
static_assert(PARAM_CRVL_GpsNmeaDeviceSelection == 6759 && PARAM_CRVL_GpsNmeaDeviceBaudrate == 8213);
static_assert(PARAM_CRVL_Decoder_SubscribeMulticastNIC == 7395);
// The starts 7855, 7865, 7875 and 7885 lie ten apart, so each of the first three series has ten
// numbers before the next begins.
static_assert(PARAM_PASSWORD_PROTECTIONON_0 == 7855 && PARAM_PASSWORD_STRING_0 == 7865);
static_assert(PARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 == 7875);
static_assert(PARAM_PASSWORD_PROTECTION_MASK_QUICK_0 == 7885 && PARAM_PASSWORD_USERNAME_0 == 7956);
static_assert(PARAM_CRVL_Decoder_PORTCOUNT == 8431 && PARAM_CRVL_Decoder_Port_7 == 8438);
static_assert(PARAM_CRVL_Decoder_SubscribeMulticastIP_1 == 8439);
static_assert(PARAM_CRVL_Decoder_SubscribeMulticastNIC_7 == 8452);
static_assert(PARAM_CRVL_Decoder_Port_Priority_0 == 8453 && PARAM_CRVL_Decoder_Port_Priority_7 == 8460);
static_assert(PARAM_FM_RdsOverrideOn == 8470 && PARAM_FM_RdsOverride == 8471);
static_assert(PARAM_END == 8835);
static_assert(FMOUTPUT_WAVE2 == 10172 && FMOUTPUT_WAVE_DETILTED == 10173);
static_assert(PARAM_fmoutputtilt_tone_square == 10175 && ID_SUBLEVEL_GLOBAL == 10178);
static_assert(OUTPUT_FM_MPX == 10251 && OUTPUT_FM_WAVE == 10252);
static_assert(ID_SAVE_ALLSETTINGS == 10386 && ID_SAVE_TOTALINI == 10387);
static_assert(NOSAVEPARAM_SWVERSION == 11078 && ID_ZELTRA_KOEK_ERRORS == 11086);
static_assert(OUTPUT_CRVLRECEIVER == 11159);
static_assert(PARAM_CRVL_FEEDBACK_STREAM_STATUS == 11714 && PARAM_CRVL_FEEDBACK_AUDIO_PLAYING_NOW == 11715);
static_assert(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 == 13055 && NOSAVEPARAM_PASSWORD_USERNAME_9 == 13179);
static_assert(NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 == 13085);
static_assert(NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0 == 13095);
static_assert(PARAM_LISTMANAGER_EON == 13547);
static_assert(NOSAVEPARAM_USERNAME2_0 == 13573 && ID_OPEN_PASSWORD_LOGOUT1_49 == 13922);
static_assert(ID_OvHelpBox == 14461 && ID_OPEN_LOGIN == 14585);

namespace {

// Named identifiers in ascending order and their names, position for position. The names are
// one concatenated block addressed by offsets rather than an array of pointers, so the table
// needs no relocation when the program is loaded.
constexpr std::int16_t kIds[] = {
#define ZOZ_PARAM_ID(identifier, name) identifier,
#include "tables/data/ParamIds.def"
#undef ZOZ_PARAM_ID
};

// Adjacent literals join into one array, and the explicit zero after each name lets a pointer into
// the block serve as an ordinary C string.
constexpr char kNameBlock[] =
#define ZOZ_PARAM_ID(identifier, name) #name "\0"
#include "tables/data/ParamIds.def"
#undef ZOZ_PARAM_ID
    ;

constexpr std::size_t kNamed = std::size(kIds);

struct NameOffsets {
    std::uint32_t at[kNamed];
};

// sizeof counts the terminating zero of the literal, which matches the explicit zero in
// kNameBlock. Names of 4 and 6 characters give the offsets 0 and 5, and the next name starts at
// 12. Changing the separator there means changing the step here.
constexpr NameOffsets makeNameOffsets()
{
    NameOffsets offsets{};
    std::uint32_t position = 0;
    std::size_t index = 0;
#define ZOZ_PARAM_ID(identifier, name)                                                                                 \
    offsets.at[index++] = position;                                                                                    \
    position += sizeof(#name);
#include "tables/data/ParamIds.def"
#undef ZOZ_PARAM_ID
    return offsets;
}

constexpr NameOffsets kNameOffsets = makeNameOffsets();

// The binary search in paramIdName needs ascending order; the strict comparison also rules out two
// names for one number.
static_assert(std::adjacent_find(std::begin(kIds), std::end(kIds), std::greater_equal<>()) == std::end(kIds),
    "identifiers must be listed in strictly ascending order");
// Given that order, the two ends bound the whole list.
static_assert(kIds[0] >= 0 && kIds[kNamed - 1] < ID_IDCOUNT);

} // namespace

const char* paramIdName(std::int32_t id) noexcept
{
    // Both special values lie outside the valid range, so they are answered before the range test
    // would turn them away.
    if (id == ID_NONE)
        return "ID_NONE";
    if (id == ID_IDCOUNT)
        return "ID_IDCOUNT";
    if (isParamIdInRange(id)) {
        // Yields the first listed identifier not below the wanted one, so a gap in the numbers
        // leads to a neighbour. With 2 and 5 listed, asking for 3 finds 5, and the equality test
        // rejects it.
        const auto* found = std::lower_bound(std::begin(kIds), std::end(kIds), id);
        if (found != std::end(kIds) && *found == id)
            return kNameBlock + kNameOffsets.at[found - std::begin(kIds)];
    }
    // Reached by numbers outside the range and by those inside it that have no name.
    return "Unknown ID";
}
