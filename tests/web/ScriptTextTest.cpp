#include "web/ScriptText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace {

TEST(ScriptTextTest, EscapeForScriptEscapesAndStopsAtTheCapacityWithoutSplittingAPair)
{
    struct Case {
        std::string source;
        std::size_t capacity;
        std::string expected;
    };
    const Case cases[] = {
        {"ab", 3, "a"},
        {"\"", 3, "\\\""},
        {"ab", 2, ""},
        {"say \"hi\", it's a\\b\nnext\rline", 200, "say \\\"hi\\\", it\\'s a\\\\b\\nnext\\rline"},
        {std::string("stop\0here", 9), 200, "stop"},
        // 197 plain characters, then a quote: the pair crosses the limit of 198 and is completed.
        {std::string(197, 'x') + "\"tail", 200, std::string(197, 'x') + "\\\""},
        {std::string(250, 'y'), 200, std::string(198, 'y')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScriptText::escapeForScript(c.source, c.capacity), c.expected) << c.source;
}

TEST(ScriptTextTest, HelpTextsEscapeLineBreaksQuotesAndBackslashesOnly)
{
    std::string out;
    ScriptText::appendEscapedHelpText(out, "A \"quoted\" C:\\path\r\nit's &mu;\\u0041");
    EXPECT_EQ(out, "A \\\"quoted\\\" C:\\\\path\\r\\nit's &mu;\\\\u0041");
}

TEST(ScriptTextTest, JsonTextsAreValidJsonAndPlainTextsStayAsTheyAre)
{
    struct Case {
        std::string text;
        bool lineBreaksAsN;
        std::string escaped;
    };
    const Case cases[] = {
        {"Port 8080 (ok)", false, "Port 8080 (ok)"},
        {"a\"b\\c", false, "a\\\"b\\\\c"},
        {"one\r\ntwo", false, "one\\r\\ntwo"},
        {"one\r\ntwo", true, "one\\n\\ntwo"},
        {std::string("tab\tbell\x07", 9), false, "tab\\u0009bell\\u0007"},
        {"2.50 \xC2\xB5s \xE2\x82\xAC \xF0\x9F\x93\xBB", false, "2.50 \xC2\xB5s \xE2\x82\xAC \xF0\x9F\x93\xBB"},
        // Bytes that start no UTF-8 sequence read as Latin-1: a lone 0xB5 is the micro sign.
        {"2.50 \xB5s", false, "2.50 \\u00b5s"},
        {"\xC0\xAF overlong, \xED\xA0\x80 surrogate, \xE2\x82 cut", false,
            "\\u00c0\\u00af overlong, \\u00ed\\u00a0\\u0080 surrogate, \\u00e2\\u0082 cut"},
    };
    for (const Case& c : cases) {
        std::string out;
        ScriptText::appendJsonEscaped(out, c.text, c.lineBreaksAsN);
        EXPECT_EQ(out, c.escaped);
        const auto parsed = nlohmann::json::parse("\"" + out + "\"");
        EXPECT_TRUE(parsed.is_string()) << out;
    }
}

} // namespace

// A page in one encoding: UTF-8 stands, and a byte that begins no UTF-8 sequence (a Latin-1 text
// from an older settings file or a stream) becomes the character it stands for in Latin-1.
TEST(ScriptTextTest, TextsBecomeUtf8AndUtf8StaysAsItIs)
{
    const std::pair<std::string, std::string> cases[] = {
        {"50 \xC2\xB5s", "50 \xC2\xB5s"},
        {"caf\xE9", "caf\xC3\xA9"},
        {"\xB5", "\xC2\xB5"},
        {"\xC2", "\xC3\x82"}, // a sequence cut short
        {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
        {"\xE2\x82", "\xC3\xA2\xC2\x82"},
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"}, // an overlong form is no UTF-8
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const auto& [text, utf8] : cases)
        EXPECT_EQ(ScriptText::asUtf8(text), utf8) << text;
}
