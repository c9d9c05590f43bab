/*
 * Builds a settings page in memory for tests that need rows of many classes at once. The
 * constructor creates each row through `add`, which registers it and keeps it alive, and stores
 * typed pointers to the rows that tests change. A test can call `savedTexts` before and after
 * `changeAll` to compare the defaults with the changed values. The registry sees the same row
 * objects as the pointers, so a value set through a pointer appears in the next `savedTexts`.
 */
#pragma once

#include "ParamFixture.h"

#include "foundation/PacketTimingHistory.h"
#include "params/PBool.h"
#include "params/PBr.h"
#include "params/PButton.h"
#include "params/PCopy.h"
#include "params/PCrvlReceiver.h"
#include "params/PDec.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PFloatDb.h"
#include "params/PHex.h"
#include "params/PHr.h"
#include "params/PInt.h"
#include "params/PListManager.h"
#include "params/PMpx.h"
#include "params/PString.h"
#include "params/PSubLevel.h"
#include "params/PTilt.h"
#include "params/PWave.h"
#include "params/PZeltraKoekError.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace settingstest {

// `inline` gives all test files that include this header one shared array instead of a copy each.
inline const std::array<OptionEntry, 3> deemphasisOptions{{
    {0, "None", "None"},
    {1, "50", "50 us"},
    {2, "75", "75 us"},
}};

// A page tree with a row of every class: value rows that are saved, and display, structure and
// action rows that are not. `changeAll` moves every saved value away from its default.
struct Tree {
    // Held by reference, and its address goes into every row, so the model must outlive the tree.
    Model& model;
    ParamRegistry registry;
    std::vector<std::unique_ptr<Param>> owned;
    PacketTimingHistory timing{192000 * 30, 2040};

    // These pointers own nothing: they point at rows held in `owned` and are valid only while the
    // tree lives.
    PDec* port = nullptr;
    PBool* enabled = nullptr;
    PString* whitelist = nullptr;
    PInt* count = nullptr;
    PHex* pi = nullptr;
    PFloat* rewind = nullptr;
    PFloatDb* volume = nullptr;
    PTilt* tilt = nullptr;
    PEnum* deemphasis = nullptr;
    PListManager* ports = nullptr;
    PWave* savedWave = nullptr;
    PString* notes = nullptr;

    template <typename T, typename... Args> T* add(Args&&... args)
    {
        // The model's address is put in front, so the arguments at each call start with the second
        // constructor parameter of the row class.
        auto row = std::make_unique<T>(&model, std::forward<Args>(args)...);
        T* raw = row.get();
        // The size is read before the row is stored, so the first row gets 0 and each number
        // equals the row's index in `owned`.
        registry.addRow(raw, static_cast<int>(owned.size()));
        // Moving the `unique_ptr` leaves the row itself where it is, so `raw` and the registry's
        // pointer stay valid, even when the vector grows.
        owned.push_back(std::move(row));
        return raw;
    }

    explicit Tree(Model& owner)
        : model(owner)
    {
        const ParamName web("Web interface");
        const ParamName decoder("Zeltra Zozuzori Decoder");
        const ParamName output("FM output sound card");
        add<PSubLevel>(10178, 0, "Configuration", ParamName("Main"), ParamItemList("Main"));
        add<PHr>(10051, "Web", 1);
        enabled = add<PBool>(
            524, true, 0, ParamKey("WebEnab"), web, ParamName("Enable web interface"), ParamItemList("Enable|%s"));
        port = add<PDec>(525, 8080, ParamKey("WebPort"), web, ParamName("Port"), ParamItemList("Port|%d"));
        whitelist = add<PString>(
            4121, 1024, "/0", ParamKey("WebWhite"), web, ParamName("Whitelist"), ParamItemList("Whitelist|%s"));
        add<PBr>(false, true, 1);
        // Takes the same number as the `enabled` row, which is already registered at this point.
        add<PCopy>(524);
        add<PButton>(7854, ParamAction::Action{}, ParamItemList("Log in|"));
        count = add<PInt>(8000, ParamKinds::integer, -50, 5000, 5000, 7, ParamKey("Count"), decoder,
            ParamName("Some count"), ParamItemList("Count|%d"));
        pi = add<PHex>(119, 4, 0xC201, ParamKey("FmRdsPi"), ParamName("Zozuzori RDS override"), ParamName("PI"),
            ParamItemList("PI|%s"));
        rewind = add<PFloat>(6675, ParamKinds::floatValue, 0.0F, 24.0F, 24.0F, 0.0F, 2, 1.0F, ParamKey("BaRestTm"),
            decoder, ParamName("Backup reset"), ParamItemList("Rewind after|%.2f hours"), 1.0F);
        // The two ends, 0 and 24, get words; `changeAll` picks 24 to reach "never".
        rewind->setLowEnd(0.0F, "always");
        rewind->setHighEnd(24.0F, "never");
        volume = add<PFloatDb>(155, 1.0F, 1, ParamKey("ScDmVol"), ParamName("Demodulated output sound card"),
            ParamName("Volume"), ParamItemList("Volume|%.1f dB (%.0f %%)"));
        tilt = add<PTilt>(462, 5.0F, ParamKey("ScFmRc"), output, ParamName("Tilt RC"), ParamItemList("RC|%s"));
        deemphasis = add<PEnum>(6672, deemphasisOptions, false, 4, 1, ParamKey("FmDmSec"),
            ParamName("Demodulated output sound card"), ParamName("De-emphasis"), ParamItemList("De-emphasis|%s"));
        ports = add<PListManager>(
            8431, 1, 8, 8, 1, ParamKey("crvlNofP"), decoder, ParamName("Number of ports"), "Ports|%d",
            [](std::int64_t) {}, [](std::int64_t, std::int64_t) {}, [](std::int64_t, bool) {});
        // The null pointers leave the row without a sample history and without a master, so it
        // uses its own zoom.
        savedWave = add<PWave>(
            10172, ParamKinds::wave, nullptr, nullptr, 0.025F, ParamKey("Wave"), output, ParamName("Wave zoom"));
        add<PWave>(10173, ParamKinds::wave, nullptr, nullptr, 0.025F); // no key name: never saved
        add<PMpx>(10174, nullptr, -8192.0F);
        notes = add<PString>(4122, 8192, "", ParamKey("Notes"), web, ParamName("Notes"), ParamItemList("Notes|%s"));
        auto* readOut = add<PDisplayText>(11078, 64, "1.0", ParamItemList("Software version|%s"));
        readOut->setValue("2.5");
        add<PZeltraKoekError>()->addMessage("a message", 0);
        add<PCrvlReceiver>(timing);
    }

    void changeAll()
    {
        enabled->setValue(false);
        port->setValue(9090);
        // Spaces, an equals sign and brackets would be taken for structure in a file of sections
        // and `key=value` lines if the text were not kept apart from it.
        whitelist->setValue("10.0.0.0/8 a=b [x]");
        count->setValue(-42);
        pi->setValue(0xD3C4);
        rewind->setValue(24.0F); // the high end: saved with its text
        volume->setValue(0.25F);
        // Small on purpose: with two decimals it would print as -0.00 and the value would be lost.
        tilt->setValue(-0.00025F);
        deemphasis->setValue(2);
        ports->setValue(5);
        savedWave->setValue(0.5F);
        // The second line ends in a backslash right before a real line break, and the third starts
        // with a backslash and the letter n. An encoding that escapes line breaks but not
        // backslashes would read that third line back with a break in it.
        notes->setValue("line one\nC:\\path\\ ends with \\\n\\n literally");
    }

    // The settings-file text of every saved row, by identifier.
    std::map<std::int32_t, std::string> savedTexts() const
    {
        // Ordered by identifier, so results compare equal whatever the order of the rows; if two
        // saved rows shared an identifier, the later one would replace the earlier.
        std::map<std::int32_t, std::string> out;
        for (const auto& row : registry.rows()) {
            if (row.param->isSavedAtLevel(-1)) {
                out[row.param->id] = row.param->valueText(0);
            }
        }
        return out;
    }
};

} // namespace settingstest
