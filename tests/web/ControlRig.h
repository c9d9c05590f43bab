#pragma once

// A small page tree served by the web application: one row of each class the pages build, with
// a fixed state, and the records around it (sessions with a fixed id sequence, a synchronisation
// and a host that count their calls, the stream state).

#include "FakeConnection.h"
#include "QuietAccountRows.h"

#include "foundation/InstanceConfig.h"
#include "pages/PageActions.h"
#include "pages/PageSources.h"
#include "params/Model.h"
#include "params/PBool.h"
#include "params/PBr.h"
#include "params/PButton.h"
#include "params/PCopy.h"
#include "params/PCrvlReceiver.h"
#include "params/PDec.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PHex.h"
#include "params/PHr.h"
#include "params/PInt.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/PSubLevel.h"
#include "params/PTilt.h"
#include "params/PWave.h"
#include "params/PZeltraKoekError.h"
#include "params/ParamRegistry.h"
#include "web/AccountManager.h"
#include "web/ControlRequest.h"
#include "web/ParamWebApplication.h"
#include "web/ReplyWriter.h"
#include "web/RowSynchronisation.h"
#include "web/WebRouter.h"
#include "web/WebSessions.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace webtest {

inline const std::array<OptionEntry, 5> modeOptions{{
    {0, "None", "None"},
    {1, "50", "50 us"},
    {8, "eight", "Eight"},
    {117, "many", "Many"},
    {-1, "custom", "Custom"},
}};

class CountingSync : public RowSynchronisation {
public:
    void syncAsInternalUserWithStatus() override
    {
        ++withStatus;
        if (failWithStatus)
            throw std::runtime_error("the status refresh failed");
    }
    void syncAsInternalUser() override { ++plain; }
    void syncRowStates() override { ++rowStates; }
    int withStatus = 0;
    int plain = 0;
    int rowStates = 0;
    bool failWithStatus = false;
};

class RecordingHost : public ControlApiHost {
public:
    void updateParSet() override
    {
        ++updates;
        putBack.clear();
        if (onUpdate)
            onUpdate();
    }
    std::string refusal(std::int32_t id) override
    {
        const auto it = putBack.find(id);
        return it == putBack.end() ? std::string() : it->second;
    }
    void postPopupMessage(std::string_view text) override { popups.emplace_back(text); }
    int updates = 0;
    std::vector<std::string> popups;
    // The program's update step as a test plays it: it may put rows back, saying why in putBack.
    std::function<void()> onUpdate;
    std::map<std::int32_t, std::string> putBack;
};

class RecordingActions : public PageActions {
public:
    void hashStreamPassword(std::int32_t) override { }
    void activateStreamKey(std::int32_t) override { }
    void logIn(std::int32_t) override { }
    void logOut(std::int32_t viewer) override { loggedOut.push_back(viewer); }
    void applyAccountChanges(std::int32_t) override { }
    std::vector<std::int32_t> loggedOut;
};

struct ControlRig {
    Model model;
    ParamRegistry registry;
    std::recursive_mutex rowsMutex;
    std::vector<std::unique_ptr<Param>> owned;
    ZozuzoriInstanceConfig instance;
    RecordingActions actions;
    PageSources sources;
    CountingSync sync;
    RecordingHost host;
    std::vector<std::int32_t> presses; // viewers that pressed the button
    std::function<void(std::int32_t)> onPress; // what the button does besides (a log-in, for one)
    std::deque<std::uint32_t> draws{42, 77, 4242};
    // The JSON API's log-in entry checks against these accounts (protection off unless a test
    // switches it on).
    LoginState login;
    QuietAccountRows accountRows;
    AccountManager accounts{login, accountRows};
    std::unique_ptr<ParamWebApplication> app;
    std::unique_ptr<WebSessions> sessions;
    // Where the application logs, and the clock of its summaries; set before finish().
    ZozuzoriLogger::Logger* logger = nullptr;
    RequestMessages::TimeSource now;

    PSubLevel* page = nullptr;
    PBool* enable = nullptr; // 524
    PDec* port = nullptr; // 525
    PInt* level = nullptr; // 418, 0 to 100 at 25, default 50
    PFloat* rewind = nullptr; // 6675
    PTilt* tilt = nullptr; // 462
    PHex* pi = nullptr; // 119
    PEnum* mode = nullptr; // 6672
    PString* user = nullptr; // 13573
    PString* password = nullptr; // 13623, hashed with the user name
    PString* notes = nullptr; // 4122
    PButton* button = nullptr; // 12
    PDisplayText* version = nullptr; // 11078
    PWave* wave = nullptr; // 5
    PZeltraKoekError* messages = nullptr; // 11086
    PCrvlReceiver* receiver = nullptr; // 11159
    PInt* feedbackStream = nullptr; // 11714
    PInt* feedbackPlaying = nullptr; // 11715

    template <typename T, typename... Args> T* add(Args&&... args)
    {
        auto row = std::make_unique<T>(&model, std::forward<Args>(args)...);
        T* raw = row.get();
        registry.addRow(raw, static_cast<int>(owned.size()));
        owned.push_back(std::move(row));
        return raw;
    }

    // With `build` false the rows are left to the test, which calls finish() itself.
    explicit ControlRig(bool build = true)
    {
        sources.model = &model;
        sources.instance = &instance;
        sources.actions = &actions;
        if (build) {
            buildRows();
            finish();
        }
    }
    ~ControlRig() { model.parSet = nullptr; }

    void buildRows()
    {
        const ParamName web("Web interface");
        page = add<PSubLevel>(10178, 0, "Configuration", ParamName("Main"), ParamItemList("Main"));
        add<PHr>(10051, "Web", 1);
        enable = add<PBool>(
            524, true, 0, ParamKey("WebEnab"), web, ParamName("Enable web interface"), ParamItemList("Enable|%s"));
        port = add<PDec>(525, 8080, ParamKey("WebPort"), web, ParamName("Port"), ParamItemList("Port|%d"));
        add<PBr>(false, true, 1);
        add<PCopy>(524);
        level = add<PInt>(418, ParamKinds::integer, 0, 100, 100, 50, ParamKey("Level"), web, ParamName("Level"),
            ParamItemList("Level|%d"));
        level->setValue(25);
        rewind = add<PFloat>(6675, ParamKinds::floatValue, 0.0F, 24.0F, 24.0F, 0.0F, 2, 1.0F, ParamKey("BaRestTm"), web,
            ParamName("Backup reset"), ParamItemList("Rewind after|%.2f hours"), 1.0F);
        tilt = add<PTilt>(462, 5.0F, ParamKey("ScFmRc"), web, ParamName("Tilt RC"), ParamItemList("RC|%s"));
        pi = add<PHex>(119, 4, 0xC201, ParamKey("FmRdsPi"), web, ParamName("PI"), ParamItemList("PI|%s"));
        mode = add<PEnum>(6672, modeOptions, false, 4, 1, ParamKey("FmDmSec"), web, ParamName("De-emphasis"),
            ParamItemList("De-emphasis|%s"));
        user = add<PString>(13573, 32, "", ParamKey(), web, ParamName("User"), ParamItemList("User name|%s"));
        password = add<PString>(13623, 64, "", ParamKey(), web, ParamName("Password"), ParamItemList("Password|%s"));
        password->passwordFlag = true;
        password->setSaltSource(user);
        notes = add<PString>(4122, 8192, "", ParamKey("Notes"), web, ParamName("Notes"), ParamItemList("Notes|%s"));
        button = add<PButton>(12, ParamAction::Action([this](Model&, std::int32_t viewer) {
            presses.push_back(viewer);
            if (onPress)
                onPress(viewer);
        }),
            ParamItemList("Start|"));
        version = add<PDisplayText>(11078, 64, "2.5", ParamItemList("Software version|%s"));
        wave = add<PWave>(5, ParamKinds::wave, nullptr, nullptr, 0.5F);
        wave->items = ParamItemList("Scope|");
        messages = add<PZeltraKoekError>();
        receiver = add<PCrvlReceiver>(instance.timingHistory);
        feedbackStream = add<PInt>(11714, ParamKinds::integer, 0, 2, 16, 0, ParamKey(), web, ParamName("Feedback"),
            ParamItemList("Feedback: Stream status|%d"));
        feedbackPlaying = add<PInt>(11715, ParamKinds::integer, 0, 2, 16, 0, ParamKey(), web, ParamName("Playing"),
            ParamItemList("Feedback: Playing now|%d"));
    }

    void finish()
    {
        for (auto& row : owned) {
            row->widgetHook();
        }
        model.parSet = &registry;
        model.ready = true;
        ParamWebApplication::Parts parts;
        parts.model = &model;
        parts.rows = &registry;
        parts.rowsMutex = &rowsMutex;
        parts.sources = &sources;
        parts.host = &host;
        parts.sync = &sync;
        parts.refreshWait = std::chrono::milliseconds(0);
        parts.sessionErrorPause = std::chrono::milliseconds(0);
        parts.accounts = &accounts;
        parts.logger = logger;
        parts.now = now;
        parts.startedMs = 1781510400000; // a fixed start: the replies do not depend on the run
        app = std::make_unique<ParamWebApplication>(parts);
        sessions = std::make_unique<WebSessions>(app.get(), [this] {
            const std::uint32_t next = draws.empty() ? 1000 : draws.front();
            if (!draws.empty())
                draws.pop_front();
            return next;
        });
    }

    // Clears the change flags a row's construction raised, as if every viewer had seen them.
    void settle()
    {
        for (auto& row : owned) {
            row->valueChangedFor.setAll(false);
            row->stateChangedFor.setAll(false);
            for (int g = 0; g < 31; ++g)
                row->takeDirty(g);
        }
    }

    // The server's own routing; a path it would not hand to the application is served as the
    // frame set here.
    static ApplicationRoute routeOf(std::string_view path)
    {
        return WebRouter::applicationRouteOf(path).value_or(ApplicationRoute::framesetPage);
    }

    // One plain HTTP request; the bytes sent back.
    std::string get(std::string_view path)
    {
        FakeConnection connection(false);
        ReplyWriter reply(connection, false);
        WebRequest request;
        request.path = path;
        app->serve(routeOf(path), request, reply, *sessions);
        return connection.raw;
    }

    // One request of the fixed-record mode (no handshake): the bare bytes sent back.
    std::string record(std::string_view path)
    {
        FakeConnection connection(false);
        ReplyWriter reply(connection, false, true);
        WebRequest request;
        request.path = path;
        app->serve(routeOf(path), request, reply, *sessions);
        return connection.raw;
    }

    // One WebSocket message; the frames sent back.
    std::vector<FakeConnection::Frame> frame(std::string_view path)
    {
        FakeConnection connection(true);
        ReplyWriter reply(connection, true);
        WebRequest request;
        request.path = path;
        request.webSocket = true;
        app->serve(routeOf(path), request, reply, *sessions);
        return connection.frames;
    }
};

// The 16-bit little-endian words of a byte string.
inline std::vector<std::uint16_t> wordsOf(std::string_view bytes)
{
    std::vector<std::uint16_t> words;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        words.push_back(static_cast<std::uint16_t>(
            static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return words;
}

// A text as the reply's word form: length, then two bytes a word, the first in the high half.
inline std::vector<std::uint16_t> textWords(std::string_view text)
{
    std::vector<std::uint16_t> words{static_cast<std::uint16_t>(text.size())};
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto high = static_cast<unsigned char>(text[i]);
        const auto low = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        words.push_back(static_cast<std::uint16_t>((high << 8) | low));
    }
    return words;
}

} // namespace webtest
