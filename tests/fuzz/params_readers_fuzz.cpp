// Feeds random value arrays and counts to every reader of received control-request values and
// to the settings-text parsers of the parameter classes. Readers must take only received
// values and never misbehave on any input.
#include "params/Model.h"
#include "params/PBool.h"
#include "params/PDec.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PHex.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PTilt.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// Splits the input into four control bytes and a tail, and uses the tail twice: as 32-bit words
// for one parameter's word reader, then as text for a group of settings parsers. Finally the item
// and value texts of all ten parameters are produced, so a value stored by either road is also
// formatted. The parameters are static and keep their values between calls, so a result can depend
// on earlier inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The four control bytes are read unconditionally below, and size - 4 would wrap round on a
    // shorter input.
    if (size < 4) {
        return 0;
    }
    static Model model;
    static PInt integer(
        &model, 1, 8, -1000, 1000, 1000, 0, ParamKey(), ParamName(), ParamName(), ParamItemList("I|%d"));
    static PHex hex(&model, 2, 16, 0, ParamKey(), ParamName(), ParamName(), ParamItemList("H|%04X"));
    static PDec dec(&model, 3, 80, ParamKey(), ParamName(), ParamName(), ParamItemList("D|%d"));
    static PFloat real(&model, 4, 3, -10.0F, 10.0F, 1.0F, 0.0F, 2, 4.0F, ParamKey(), ParamName(), ParamName(),
        ParamItemList("F|%+.2f$ x 1.0"), 1.0F);
    static PTilt tilt(&model, 5, 5.0F, ParamKey(), ParamName(), ParamName(), ParamItemList("RC|%s"));
    static PBool flag(&model, 6, false, 0, ParamKey(), ParamName(), ParamName(), ParamItemList("B|%s"));
    static PString text(&model, 7, 16, "", ParamKey(), ParamName(), ParamName(), ParamItemList("S|%s"));
    static PString salted(&model, 8, 64, "", ParamKey(), ParamName(), ParamName(), ParamItemList("P|%s"));
    static PDisplayText display(&model, 9, 8, "", ParamItemList("T|%s"));
    // Two options share the value 1, so looking up an option by value meets a duplicate.
    static const OptionEntry choices[] = {{0, "None", "None"}, {1, "50", "50"}, {1, "75", "75"}};
    static PEnum choice(&model, 10, choices, true, 2, 1, ParamKey(), ParamName(), ParamName(), ParamItemList("E|%s"));
    // Runs once, on the first call. The salt source is itself a fuzzed parameter, so the salt text
    // varies with earlier inputs.
    static bool prepared = [] {
        for (Param* p : std::initializer_list<Param*>{&integer, &hex, &dec, &real, &tilt, &text, &salted, &display}) {
            p->widgetHook();
        }
        salted.passwordFlag = true;
        salted.setSaltSource(&text);
        return true;
    }();
    (void)prepared;

    // First bytes: which reader, the count and the requester; the rest are the values.
    const std::uint8_t which = data[0];
    // Ranges from -2048 to 2287 and is independent of how many values follow: bytes 0xFF and 5
    // give -16 + 5 = -11.
    const int count = static_cast<int>(static_cast<std::int8_t>(data[1])) * 16 + data[2];
    UpdateContext context;
    // Gives -5 to 34, so negative viewers occur too.
    context.viewer = data[3] % 40 - 5;
    // One to three bytes left over after the last whole word are dropped here, but still belong to
    // the text below.
    std::vector<std::int32_t> values((size - 4) / 4);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) {
        std::memcpy(values.data(), data + 4, values.size() * 4);
    }
    const ReceivedValues received(values, count);
    UpdateRecord record;
    Param* readers[] = {&integer, &hex, &dec, &real, &tilt, &flag, &text, &salted, &display, &choice};
    readers[which % std::size(readers)]->readWords(context, received, record);

    const std::string_view settings(reinterpret_cast<const char*>(data + 4), size - 4);
    // The same byte picks reader and parsers: 7 runs the word reader of salted (7 % 10), then case
    // 2 (7 % 5).
    switch (which % 5) {
    case 0:
        integer.setValueText(settings, 0);
        hex.setValueText(settings, 0);
        break;
    case 1:
        real.setValueText(settings, 0);
        tilt.setValueText(settings, 0);
        break;
    case 2:
        flag.setValueText(settings, 0);
        dec.setFromText(settings, false);
        choice.setValueText(settings, 0);
        break;
    case 3:
        text.setValueText(settings, 0);
        salted.setFromText(settings, false);
        break;
    default:
        integer.setFromText(settings, false);
        real.setFromText(settings, false);
        hex.setFromText(settings, false);
        break;
    }
    for (Param* p : readers) {
        (void)p->itemText(context.viewer, 0);
        (void)p->valueText(0);
    }
    return 0;
}
