#include "ControlRig.h"

#include "dsp/OldSamples.h"
#include "foundation/StatusMessageQueue.h"
#include "params/PDisplayOne.h"
#include "web/JsonApi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using webtest::ControlRig;
using json = nlohmann::json;

const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";

// The reply text of a plain HTTP request, after checking its head and that it is JSON (error
// replies included).
std::string body(const std::string& reply)
{
    EXPECT_TRUE(reply.starts_with(header)) << reply.substr(0, 80);
    std::string text = reply.substr(std::min(reply.size(), header.size()));
    EXPECT_NO_THROW(static_cast<void>(json::parse(text))) << text;
    return text;
}

const std::string level25 = R"("418": { "enabled": "1", "active": "1", "value": "25", "text": "Level|25" })";

TEST(JsonApiTest, AnEmptyRequestIsAnEmptyObject)
{
    ControlRig rig;
    EXPECT_EQ(rig.get("/json-1/"), header + "{  }\n");
    EXPECT_EQ(rig.get("/json-1"), header + "{  }\n");
    EXPECT_EQ(rig.record("/json-1/"), "{  }\n") << "no head in the fixed-record mode";
    const auto frames = rig.frame("/json-1/");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].byte0, 0x81);
    EXPECT_EQ(frames[0].payload, "{  }\n");
    EXPECT_EQ(rig.sync.rowStates, 4);
}

TEST(JsonApiTest, TheParserAndItsErrors)
{
    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"99999":{}})", R"({ "99999": "ERROR_UNKNOWN_ID" })"},
        {R"({"-3":{}})", R"({ "-3": "ERROR_UNKNOWN_ID" })"},
        {R"({"abc":{}})", R"({ "0": "ERROR_UNKNOWN_ID" })"},
        {R"({"0418":{}})", "{ " + level25 + " }"},
        {R"({"418"{}})", "{ " + level25 + " }"},
        {R"({"418":"5"})", "{  }"},
        {R"({"418":{"new_value":5}})", "{ " + level25 + " }"},
        {R"({"418":{"forced":"1"}})", "{ " + level25 + " }"},
        {R"({"418":{"new_value":"7","foo":"2"},"525":{}})",
            R"({ "UNKNOWN_KEY_RECEIVED": "foo", "418": { "enabled": "1", "active": "1", "value": "7", "text": "Level|7" }, "ERROR_NOT_ALL_BRACKETS_MATCHED": true })"},
        {"{{{{{{{", "{ \"ERROR_NOT_ALL_BRACKETS_MATCHED\": true }"},
        {"{{{{{{{{", R"({ "ERROR_TOO_MANY_OPENING_BRACKETS": true, "ERROR_NOT_ALL_BRACKETS_MATCHED": true })"},
        {R"({"418":{}}})", "{ " + level25 + R"(, "ERROR_TOO_MANY_CLOSING_BRACKETS": true })"},
        {R"({"418":{"new_value":"5}})",
            R"({ "ERROR_REACHED_END_WITHOUT_CLOSING_QUITE": true, "ERROR_NOT_ALL_BRACKETS_MATCHED": true })"},
        {R"({"418":{}"525":{}})",
            "{ " + level25
                + R"(, "ERROR_SEMICOLON_FOUND_WITHOUT_KEY": true, "ERROR_NOT_ALL_BRACKETS_MATCHED": true })"},
        {R"({"418":{"forced","new_value":"1"}})",
            R"({ "ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY": true, "ERROR_NOT_ALL_BRACKETS_MATCHED": true })"},
        {R"({"418":{},{}})",
            "{ " + level25 + R"(, "ERROR_NO_ID_SENT": true, "ERROR_NOT_ALL_BRACKETS_MATCHED": true })"},
    };
    for (const Case& c : cases) {
        ControlRig rig;
        EXPECT_EQ(body(rig.get("/json-1/" + c.request)), c.reply + "\n") << c.request;
    }
    // Entries in text order: a second entry for a parameter sees the first one's value.
    ControlRig rig;
    EXPECT_EQ(body(rig.get(R"(/json-1/{"418":{"forced":"1","new_value":"5"},"418":{},"525":{"forced":"1"}})")),
        R"({ "418": { "enabled": "1", "active": "1", "value": "5", "text": "Level|5" }, "418": { "enabled": "1", "active": "1", "value": "5", "text": "Level|5" }, "525": { "enabled": "1", "active": "1", "value": "8080", "text": "Port|8080" } })"
        "\n");
}

TEST(JsonApiTest, EveryKindHasItsMember)
{
    ControlRig rig;
    rig.messages->addMessage("Two\r\nlines \"quoted\"", 0);
    const std::string reply = body(rig.get("/json-1/{\"524\":{},\"6675\":{},\"119\":{},\"525\":{},\"6672\":{},"
                                           "\"4122\":{},\"13623\":{},\"12\":{},\"5\":{},\"11086\":{},\"11159\":{},"
                                           "\"11078\":{},\"10178\":{}}"));
    EXPECT_EQ(reply,
        "{ "
        R"("524": { "enabled": "1", "active": "1", "value": "1", "text": "Enable|YES" }, )"
        R"("6675": { "enabled": "1", "active": "1", "value": "0.000000", "text": "Rewind after|0.00 hours" }, )"
        R"("119": { "enabled": "1", "active": "1", "value": "49665", "text": "PI|49665" }, )"
        R"("525": { "enabled": "1", "active": "1", "value": "8080", "text": "Port|8080" }, )"
        R"("6672": { "enabled": "1", "active": "1", "value": "50", "text": "De-emphasis|50 us" }, )"
        R"("4122": { "enabled": "1", "active": "1", "value": "", "text": "Notes|" }, )"
        R"("13623": { "enabled": "1", "active": "1", "value": "", "text": "Password|" }, )"
        R"("12": { "enabled": "1", "active": "1", "text": "Start|" }, )"
        R"("5": { "enabled": "1", "active": "1", "value": "0.000000", "value_db": "-120.000000" }, )"
        R"("11086": { "0": { "count": 1, "text": "Two\n\nlines \"quoted\"" } }, )"
        R"("11159": { "enabled": "1", "active": "1", "total_count": "1024", "keyframes_received": "0", "packets_received": "0", "packets_recovered": "0", "played_silence": "0" }, )"
        R"("11078": { "enabled": "1", "active": "1", "value": "2.5", "text": "Software version|2.5" }, )"
        R"("10178": "ERROR_UNSUPPORTED_PARAMETER_TYPE")"
        " }\n");
    // A read names the button without pressing it; an entry with a new value presses it.
    EXPECT_TRUE(rig.presses.empty());
    rig.get(R"(/json-1/{"12":{"new_value":"1"}})");
    EXPECT_EQ(rig.presses, std::vector<std::int32_t>{29});
    // A read-out takes no value from a request.
    EXPECT_NE(body(rig.get("/json-1/{\"11078\":{\"new_value\":\"9\"}}")).find(R"("value": "2.5")"), std::string::npos);
    EXPECT_EQ(rig.version->value(kindLive), "2.5");
}

// A meter reports the readings of the requesting viewer (the remote viewer here), a fault sent as 0,
// and refuses a new value in words; the other meter kinds and the link have no member.
TEST(JsonApiTest, AMeterReportsItsReadingsAndItsScale)
{
    ControlRig rig;
    auto* meter = rig.add<PDisplayOne>(
        8007, ParamKinds::displayOne, ParamItemList("Level|dB"), PDisplayOne::Scale{3, 1, -40, 0, 10, 5});
    rig.add<PDisplayOne>(8008, ParamKinds::displayTwo, ParamItemList("Pair|x"), PDisplayOne::Scale{});
    rig.add<PLink>(8011, ParamItemList("Manual|open"), "https://example.invalid/", false);
    const float readings[] = {0.5f, 0.25f, -3.0f, 1.0f, 2.0f, 7.0f};
    for (int i = 0; i < PDisplayOne::readingCount; ++i)
        meter->setReading(static_cast<PDisplayOne::Reading>(i), readings[i], 29);
    meter->setReading(PDisplayOne::main, 99.0f, 3); // another viewer's
    const std::string request = "/json-1/{\"8007\":{\"new_value\":\"4\"},\"8008\":{},\"8011\":{}}";
    EXPECT_EQ(body(rig.get(request)),
        "{ "
        R"("8007": { "enabled": "1", "active": "1", "main": "0.500000", "2nd": "0.250000", "limit": "-3.000000", )"
        R"("gate": "1.000000", "median": "2.000000", "release_hold": "7.000000", "color": "3", )"
        R"("db_range": "40.000000", "error": "", "text": "Level|dB", )"
        R"("refused": "not changed: it shows a value and takes none" }, )"
        R"("8008": "ERROR_UNSUPPORTED_PARAMETER_TYPE", "8011": "ERROR_UNSUPPORTED_PARAMETER_TYPE")"
        " }\n");
    meter->setReading(PDisplayOne::median, std::numeric_limits<float>::quiet_NaN(), 29);
    EXPECT_NE(body(rig.get(request)).find(R"("median": "0.000000")"), std::string::npos);
}

// A value that is not taken leaves the row as it was, and the operator is told once, by the
// setting's name and what it takes: a script's mistake must not pass unseen.
TEST(JsonApiTest, NewValuesAreAppliedOnlyWhenTheyAreNumbersInRangeAndRefusalsAreTold)
{
    struct Case {
        std::int32_t id;
        std::string value;
        std::string expected;
        std::string told; // the operator message after its time of day; none when empty
    };
    const std::string level = "Setting \"Level\" in [Web interface]: ";
    const std::string rewind = "Setting \"Backup reset\" in [Web interface]: ";
    const Case cases[] = {
        {524, "0", "0", ""},
        {524, "2", "1", ""},
        {524, "true", "1", "Setting \"Enable web interface\" in [Web interface]: \"true\" not taken, it takes 0 or 1"},
        {6675, "0.5", "0.500000", ""},
        // The unencoded "+" is a blank: "1e 5" is no number.
        {6675, "1e+5", "0.000000", rewind + "\"1e 5\" not taken, it takes a number"},
        {6675, "1e%2B1", "10.000000", ""},
        {6675, "25", "0.000000", rewind + "\"25\" not taken, it takes 0 to 24 hours"},
        {6675, "nan", "0.000000", rewind + "\"nan\" not taken, it takes a number"},
        {6675, "inf", "0.000000", rewind + "\"inf\" not taken, it takes a number"},
        {6675, "1e39", "0.000000", rewind + "\"1e39\" not taken, it takes 0 to 24 hours"},
        // A value is read whole or not at all: a number followed by anything else, a hexadecimal
        // form and a decimal comma (which English writes between thousands) are refused, never
        // taken in part.
        {6675, "-0x10", "0.000000", rewind + "\"-0x10\" not taken, it takes a number"},
        {6675, "1,5", "0.000000", rewind + "\"1,5\" not taken, it takes a number with a decimal point"},
        {6675, "%201.5%20", "1.500000", ""},
        {418, "60abc", "25", level + "\"60abc\" not taken, it takes a whole number"},
        // A number within the range that is no whole number: refused for that, not for the range.
        {418, "60.5", "25", level + "\"60.5\" not taken, it takes a whole number"},
        {418, "60.0", "60", ""},
        {525, "8085,5", "8080", "Setting \"Port\" in [Web interface]: \"8085,5\" not taken, it takes a whole number"},
        {525, "8085.5", "8080", "Setting \"Port\" in [Web interface]: \"8085.5\" not taken, it takes a whole number"},
        {524, "1,5", "1", "Setting \"Enable web interface\" in [Web interface]: \"1,5\" not taken, it takes 0 or 1"},
        {418, "abc", "25", level + "\"abc\" not taken, it takes a whole number"},
        {418, "101", "25", level + "\"101\" not taken, it takes 0 to 100"},
        {418, "-5", "25", level + "\"-5\" not taken, it takes 0 to 100"},
        {418, "4294967346", "25", level + "\"4294967346\" not taken, it takes 0 to 100"}, // 2^32 + 50: no wrap
        {525, " +443", "443", ""},
        // The PI, shown in hexadecimal on its page, is given in decimal digits alone.
        {119, "%2B8085", "49665",
            "Setting \"PI\" in [Web interface]: \"+8085\" not taken, it takes a code in decimal digits"},
        {119, "8085.5", "49665",
            "Setting \"PI\" in [Web interface]: \"8085.5\" not taken, it takes a code in decimal digits"},
        {119, "70000", "49665",
            "Setting \"PI\" in [Web interface]: \"70000\" not taken, it takes 0 to 65535 in decimal digits (0 to FFFF "
            "as its page shows it)"},
        {119, "8085", "8085", ""},
        {11078, "9.9", "2.5", ""}, // a display text is read, never set
        {6672, "bogus", "50",
            "Setting \"De-emphasis\" in [Web interface]: \"bogus\" not taken, it takes the name of one of its options"},
    };
    for (const Case& c : cases) {
        ControlRig rig;
        rig.model.operatorMessages = &rig.instance.statusMessages;
        const std::string path = "/json-1/{\"" + std::to_string(c.id) + "\":{\"new_value\":\"" + c.value + "\"}}";
        const json reply = json::parse(body(rig.get(path)));
        EXPECT_EQ(reply[std::to_string(c.id)]["value"], c.expected) << c.id << " " << c.value;
        std::vector<std::string> told;
        for (const StatusMessage& m : rig.instance.statusMessages.ringCopy()) {
            if (m.kind != STATUS_EMPTY)
                told.push_back(m.text);
        }
        if (c.told.empty()) {
            EXPECT_EQ(told, std::vector<std::string>{}) << c.id << " " << c.value;
        } else {
            ASSERT_EQ(told.size(), 1U) << c.id << " " << c.value;
            EXPECT_TRUE(told[0].ends_with(" " + c.told)) << told[0];
        }
    }
}

TEST(JsonApiTest, ChangesTakeTheRoadOfEveryViewersEditAndNeedTheRightToEdit)
{
    ControlRig rig;
    rig.get("/objects.js"); // session 42, viewer 3
    rig.model.settingsChanged = false;
    rig.model.autoSaveEvent.waitFor(std::chrono::milliseconds(0));
    rig.mode->enabledFor.set(3, false);
    body(rig.get(R"(/json42/{"6672":{"new_value":"eight"}})"));
    EXPECT_EQ(rig.mode->value(kindLive), 1);
    EXPECT_FALSE(rig.model.settingsChanged.load());
    rig.mode->enabledFor.set(3, true);
    // An option by its short name, range-checked, then saved like any other change.
    EXPECT_EQ(json::parse(body(rig.get(R"(/json42/{"6672":{"new_value":"eight  "}})")))["6672"]["value"], "eight");
    EXPECT_EQ(rig.mode->value(kindLive), 8);
    EXPECT_TRUE(rig.model.settingsChanged.load());
    EXPECT_TRUE(rig.model.autoSaveEvent.isSignalled());
    EXPECT_EQ(rig.host.updates, 1);
    // A name the table does not hold changes nothing.
    body(rig.get(R"(/json42/{"6672":{"new_value":"bogus"}})"));
    EXPECT_EQ(rig.mode->value(kindLive), 8);
    // A button the viewer may not operate is not pressed and reads as disabled.
    rig.button->enabledFor.set(3, false);
    EXPECT_EQ(json::parse(body(rig.get(R"(/json42/{"12":{"new_value":"1"}})")))["12"]["enabled"], "0");
    EXPECT_TRUE(rig.presses.empty());
}

// Each entry is applied with the program's update step at once and reported as the program keeps
// it: a value the program put back (its running part could not take it) reads as kept and is
// refused with the program's reason; an entry after another sees that one in force.
TEST(JsonApiTest, AValueTheProgramPutsBackReadsAsKeptAndIsRefused)
{
    ControlRig rig;
    // The program's rule here: the switch does not go on while the level is above 50.
    rig.host.onUpdate = [&] {
        if (rig.enable->value(kindLive) && rig.level->value(kindLive) > 50) {
            rig.enable->setValueText("0", 0);
            rig.host.putBack[524] = "the level is above 50";
        }
    };
    auto ask = [&](const std::string& object) { return json::parse(body(rig.get("/json-1/" + object))); };
    json reply = ask(R"({"524":{"new_value":"0"}})");
    EXPECT_EQ(reply["524"]["value"], "0");
    EXPECT_FALSE(reply["524"].contains("refused")) << reply;

    reply = ask(R"({"418":{"new_value":"75"},"524":{"new_value":"1"}})");
    EXPECT_EQ(reply["418"]["value"], "75");
    EXPECT_FALSE(reply["418"].contains("refused")) << reply;
    EXPECT_EQ(reply["524"]["value"], "0") << reply;
    EXPECT_EQ(reply["524"]["text"], "Enable|NO");
    EXPECT_EQ(reply["524"]["refused"], "\"1\" not taken: the level is above 50");
    EXPECT_FALSE(rig.enable->value(kindLive));

    reply = ask(R"({"418":{"new_value":"25"},"524":{"new_value":"1"}})");
    EXPECT_EQ(reply["524"]["value"], "1") << reply;
    EXPECT_FALSE(reply["524"].contains("refused")) << reply;
    // A read changes nothing, so it runs no update step.
    const int updates = rig.host.updates;
    ask(R"({"524":{},"418":{}})");
    EXPECT_EQ(rig.host.updates, updates);
}

TEST(JsonApiTest, EveryTextIsValidJson)
{
    ControlRig rig;
    const std::string tricky = "a \"q\" \\ \x01\x1f \r\n \xB5 \xC2\xB5 \xE2\x82\xAC end";
    rig.notes->setValue(tricky);
    rig.version->setValue(tricky);
    rig.messages->addMessage(tricky.c_str(), 0);
    auto* named = rig.add<PString>(
        8020, 64, "", ParamKey(), ParamName("S"), ParamName("N"), ParamItemList("Label \"with\" \\ quote|%s"));
    named->setValue("x");
    const json parsed = json::parse(body(rig.get("/json-1/{\"4122\":{},\"8020\":{},\"11086\":{}}")));
    const std::string decoded = "a \"q\" \\ \x01\x1f \r\n \xC2\xB5 \xC2\xB5 \xE2\x82\xAC end";
    EXPECT_EQ(parsed["4122"]["value"], decoded);
    EXPECT_EQ(parsed["4122"]["text"], "Notes|" + decoded);
    EXPECT_EQ(parsed["8020"]["text"], "Label \"with\" \\ quote|x");
    EXPECT_EQ(parsed["11086"]["0"]["text"], "a \"q\" \\ \x01\x1f \n\n \xC2\xB5 \xC2\xB5 \xE2\x82\xAC end");
    // An unknown key is echoed escaped too.
    EXPECT_NE(body(rig.get("/json-1/{\"4122\":{\"new\\\x02value\":\"1\"}}"))
                  .find("{ \"UNKNOWN_KEY_RECEIVED\": \"new\\\\\\u0002value\", \"4122\": {"),
        std::string::npos);
}

TEST(JsonApiTest, MessagesAreClearedByIndex)
{
    ControlRig rig;
    rig.messages->addMessage("first", 0);
    rig.messages->addMessage("second", 0);
    EXPECT_EQ(body(rig.get(R"(/json-1/{"11086":{"new_value":"0"}})")),
        R"({ "11086": { "1": { "count": 1, "text": "second" } } })"
        "\n");
    EXPECT_EQ(body(rig.get(R"(/json-1/{"11086":{"new_value":"64"}})")),
        R"({ "11086": { "1": { "count": 1, "text": "second" } } })"
        "\n");
    EXPECT_EQ(body(rig.get(R"(/json-1/{"11086":{"new_value":"-1"}})")),
        R"({ "11086": {  } })"
        "\n");
}

TEST(JsonApiTest, AWaveReportsItsPeakInDecibels)
{
    ControlRig rig;
    auto history = std::make_unique<OldSamples>(192000, false);
    std::vector<float> block(4096, 16384.0F);
    history->write(block.data(), static_cast<std::int32_t>(block.size()), 1.0F);
    rig.add<PWave>(6, ParamKinds::wave, history.get(), nullptr, 0.5F);
    EXPECT_EQ(body(rig.get(R"(/json-1/{"6":{}})")),
        R"({ "6": { "enabled": "1", "active": "1", "value": "0.500000", "value_db": "-6.020600" } })"
        "\n");
}

TEST(JsonApiTest, UrlDecoding)
{
    struct Case {
        std::string encoded;
        std::string decoded;
    };
    const Case cases[] = {
        {"%7b%7B%4a%4A%41", "{{JJA"},
        {"a+b%2Bc", "a b+c"},
        {"%4G", "@"},
        {"%zz", std::string(1, '\0')},
        {"end%", "end%"},
        {"end%4", "end@"},
        {"%", "%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonApi::urlDecode(c.encoded), c.decoded) << c.encoded;
    ControlRig rig;
    EXPECT_EQ(body(rig.get("/json-1/%7B%22418%22%3A%7B%7D%7D")), "{ " + level25 + " }\n");
    // A decoded zero byte ends the text, an encoded "/" never separates.
    EXPECT_EQ(body(rig.get("/json-1/%7B%00%22418%22:{}}")), "{ \"ERROR_NOT_ALL_BRACKETS_MATCHED\": true }\n");
}

TEST(JsonApiTest, ALongReplyOnAWebSocketIsOneTextMessageInFrames)
{
    ControlRig rig;
    rig.notes->setValue(std::string(8000, 'n'));
    std::string request = "/json-1/{";
    for (int i = 0; i < 40; ++i)
        request += "\"4122\":{},";
    request += "}";
    const auto frames = rig.frame(request);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].byte0, 0x01);
    EXPECT_EQ(frames[1].byte0, 0x80);
    const json parsed = json::parse(frames[0].payload + frames[1].payload);
    EXPECT_EQ(parsed["4122"]["value"], std::string(8000, 'n'));
}

} // namespace

// The log-in entry as the JSON API reads it: exactly {"login": {"user": ..., "password": ...}}
// (blanks allowed between the parts, the two pairs in either order); every truncation of a valid
// one, and any other object, is no log-in entry (it goes on as an ordinary request).
TEST(JsonApiTest, TheLogInEntryIsReadWholeOrNotAtAll)
{
    const std::string valid = R"({"login":{"user":"Admin","password":"0123abcd"}})";
    const auto entry = JsonApi::logInEntry(valid);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->user, "Admin");
    EXPECT_EQ(entry->password, "0123abcd");
    for (std::size_t n = 0; n < valid.size(); ++n)
        EXPECT_FALSE(JsonApi::logInEntry(valid.substr(0, n))) << n;
    const auto spaced = JsonApi::logInEntry(" { \"login\" : { \"password\" : \"p\" , \"user\" : \"u v\" } } ");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->user, "u v");
    EXPECT_EQ(spaced->password, "p");
    EXPECT_TRUE(JsonApi::logInEntry(valid + std::string(1, '\0') + "ignored")) << "a zero byte ends the text";
    for (const char* other : {R"({"login":{"user":"a"}})", R"({"login":{"user":"a","password":"b","x":"c"}})",
             R"({"login":{"user":"a","password":"b"}, "524":{}})", R"({"524":{"new_value":"1"}})",
             R"({"login":{"user":a,"password":"b"}})", R"({"login":{"user":"a","password":"b"}}})"})
        EXPECT_FALSE(JsonApi::logInEntry(other)) << other;
}
