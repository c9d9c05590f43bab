/*
 * Fills a table of help texts and web flags through initHelpTexts and checks what its accessors
 * give for each identifier. text() gives the words, or an empty string where there is no entry,
 * webFlag() tells whether the entry is marked for the web, and published() holds when a marked
 * entry also has words. Some tests compare samples word for word, others walk the whole identifier
 * space for totals and paragraph form. Equality between two const char* compares addresses here,
 * which is how sharing of stored texts is tested.
 */
#include "tables/HelpTexts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Googletest builds a new fixture object for each test, so a table changed by one test does not
// reach the next.
class HelpTexts : public ::testing::Test {
protected:
    void SetUp() override { initHelpTexts(*table); }

    // About 130 KB: on the heap, as the web server holds it inside its own object.
    std::unique_ptr<HelpTextTable> table = std::make_unique<HelpTextTable>();
};

TEST_F(HelpTexts, IdentifiersWithoutEntryReadAsEmptyAndUnpublished)
{
    // The list mixes identifiers inside the space that have no entry (0, 11734 and 14648, the last
    // one) with values outside it (-1, -2, 14649, 20000). Both kinds must give an empty string and
    // not null, because callers such as the counting loop below read the first character without a
    // check.
    for (std::int32_t id : {std::int32_t{ID_NONE}, -2, 0, 11734, 14648, std::int32_t{ID_IDCOUNT}, 20000}) {
        EXPECT_STREQ(table->text(id), "") << id;
        EXPECT_FALSE(table->webFlag(id)) << id;
        EXPECT_FALSE(table->published(id)) << id;
    }
    // Rows of the program's pages without a help text: the other AF method A entries, the decoder
    // switch, the number of inputs, the ports and the log-in and account rows.
    for (std::int32_t id : {128, 135, 151, 4646, 4647, 8431, 8432, 8453, 7855, 7875, 7885, 13085, 13723, 14585})
        EXPECT_STREQ(table->text(id), "") << id;
}

TEST_F(HelpTexts, PublishesOnlyFlaggedNonEmptyTexts)
{
    EXPECT_TRUE(table->published(1));
    // Identifier 6 has words but no flag, so this pair shows that a text alone does not publish an
    // entry.
    EXPECT_NE(table->text(6)[0], '\0');
    EXPECT_FALSE(table->published(6));

    EXPECT_TRUE(table->published(525));
    EXPECT_TRUE(table->published(4121));
    EXPECT_NE(table->text(524)[0], '\0');
    EXPECT_FALSE(table->published(524));

    // A set flag without a text publishes nothing.
    for (std::int32_t id : {136, 11078}) {
        EXPECT_TRUE(table->webFlag(id)) << id;
        EXPECT_STREQ(table->text(id), "") << id;
        EXPECT_FALSE(table->published(id)) << id;
    }

    int withText = 0;
    int published = 0;
    for (std::int32_t id = 0; id < ID_IDCOUNT; ++id) {
        // A bool adds 0 or 1, so each sum counts the entries that meet its condition. Of 1,723
        // texts 633 are published, so 1,090 are held back; a lost text or a flipped flag moves one
        // of the totals.
        withText += table->text(id)[0] != '\0';
        published += table->published(id);
    }
    EXPECT_EQ(withText, 1723);
    EXPECT_EQ(published, 633);
}

TEST_F(HelpTexts, SharedTextsAreStoredOnce)
{
    // These compare addresses and not characters: identifiers with the same words must point at
    // one stored string. EXPECT_STREQ would also pass for two equal copies and miss the
    // difference.
    EXPECT_EQ(table->text(554), table->text(923));
    EXPECT_EQ(table->text(554), table->text(3267));
    EXPECT_EQ(table->text(5915), table->text(6516));
    EXPECT_NE(table->text(5915)[0], '\0');
    EXPECT_EQ(table->text(0), table->text(ID_NONE)); // the one shared empty text
}

struct TextCase {
    std::int32_t id;
    bool published;
    const char* text;
};

TEST_F(HelpTexts, PageRowsCarryTheirExactTexts)
{
    const TextCase cases[] = {
        {524, false,
            "Enables the web interface.\n\nImportant: At this moment the web interface is NOT protected against "
            "unauthorized use. Anyone can get in and change settings. So DO NOT USE THIS on a system with an open "
            "internet connection.\n\nBoth enabling and disabling the web interface requires a restart!"},
        {10051, false, "Setting for the Zivuzod web interface."},
        {9048, true,
            "Selects a WDM device to use for the MPX output. This setting is overridden and disabled when "
            "&ldquo;ASIO Output Left/1&rdquo; is set to anything other than &ldquo;No ASIO&rdquo;."},
        {153, true,
            "Controls the overall level of the MPX output. Normally this would be set such that peaks are well "
            "controlled and the pilot level is close to the setting configured in &ldquo;FM Options &gt; Stereo "
            "Generator &gt; Pilot Volume&rdquo; under the main configuration menu."},
        {10176, true,
            "Adjusts the output frequency of the selected tone. This control is applicable for sine, square, or "
            "smooth square and is ignored for other tone selections with fixed frequencies."},
        {461, true, "Enables or disables tilt correction on the FM output."},
        {11283, false, "Settings that protect the Zozuzori stream against external interference."},
        {5349, true,
            "Encodes the stream to make it hard for external parties to take over the stream.\n\n(We say \"make it "
            "hard\" because in the end, anything can be hacked)."},
        {11285, true, "Hashes the password."},
        {6760, false,
            "Selects an NMEA input file/name.\n\nUsually, you should select a COM port in GPS NMEA device. If the "
            "NMEA is routed in some other way, or if the standard COM port settings are incorrect, selecting the "
            "name might work."},
        {118, true, "The PTY changes regularly."},
        {122, true, "RDS Music flag."},
        {5897, false,
            "PSN filter value.\n\nThe UECP (Remote) data with this PSN value will overrule the settings in the user "
            "interface."},
    };
    for (const TextCase& c : cases) {
        EXPECT_STREQ(table->text(c.id), c.text) << c.id;
        EXPECT_EQ(table->published(c.id), c.published) << c.id;
    }
}

TEST_F(HelpTexts, MarkupAndParagraphsArePassedOnUnchanged)
{
    const std::string testTone = table->text(10174);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "begins with". This avoids searching the long text.
    EXPECT_EQ(testTone.rfind("Enables or disables the internal test signal generator and replaces the processed audio "
                             "at the outputs with the selected test signal.Available test signals include:"
                             "<ul class=\"c13 lst-kix_list_25-0 start\"><li class=\"c7 c18\">Sine</li>",
                  0),
        0u);
    EXPECT_TRUE(testTone.ends_with("<li class=\"c7 c18\">Sawtooth flat bottom (for AM)</li></ul>"));

    const std::string port = table->text(525);
    EXPECT_EQ(
        port.rfind("Web interface port number.\n\nThe port number at which the web interface can be reached.", 0), 0u);
    EXPECT_EQ(std::string(table->text(9041)).rfind("The Program Service text (8 characters)\n\n", 0), 0u);
    EXPECT_EQ(
        std::string(table->text(10167)).rfind("Corrects tilt caused by sound card, FM transmitter or cables.", 0), 0u);

    // Paragraphs are separated by exactly one blank line; no text has a lone line feed or a carriage return.
    for (std::int32_t id = 0; id < ID_IDCOUNT; ++id) {
        const std::string text = table->text(id);
        // Each step checks a line feed and its partner, then goes on behind the pair. In "a\n\nb"
        // the feed at 1 finds its partner at 2 and the search resumes at 3; a third feed there
        // would need a partner of its own and fail.
        for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 2)) {
            // A line feed as the last character fails here, before the next line looks at the
            // character after it.
            ASSERT_LT(i + 1, text.size()) << id;
            ASSERT_EQ(text[i + 1], '\n') << id;
        }
        EXPECT_EQ(text.find('\r'), std::string::npos) << id;
    }
}

TEST_F(HelpTexts, RefillingAndSecondTablesGiveTheSameIndependentContent)
{
    auto second = std::make_unique<HelpTextTable>();
    // The pattern leaves meaningless pointers and flags in every slot, so initHelpTexts has to
    // write each one without reading it first. A slot it skipped would keep 0xA5 bytes and differ
    // from the other table in the loop below.
    std::memset(second.get(), 0xA5, sizeof(HelpTextTable)); // a used table, not a zeroed one
    initHelpTexts(*second);
    // SetUp has filled this table already, so this second fill checks that repeating the call
    // changes nothing.
    initHelpTexts(*table);
    for (std::int32_t id = 0; id < ID_IDCOUNT; ++id) {
        ASSERT_EQ(second->texts[id], table->texts[id]) << id;
        ASSERT_EQ(second->webFlags[id], table->webFlags[id]) << id;
    }
    // This replaces a pointer in the second table's own array, not the shared characters, so the
    // first table must still show its old text and flag.
    second->texts[525] = "changed";
    second->webFlags[1] = 0;
    EXPECT_NE(std::string(table->text(525)), "changed");
    EXPECT_TRUE(table->published(1));
}

} // namespace
