/*
 * Checks text, password, display and yes/no parameters, together with the password digest, the
 * word writer and the pairs of old and new values. A typed password becomes a digest salted with
 * the name held by another parameter, so setting that name empties the password, and viewers are
 * sent stars. Bounds are kept both ways: reading stops at the received values, writing at the end
 * of the buffer.
 */
#include "ParamFixture.h"

#include "params/OldNew.h"
#include "params/PBool.h"
#include "params/PDisplayText.h"
#include "params/PString.h"
#include "params/PasswordDigest.h"
#include "params/UserAccount.h"

#include <gtest/gtest.h>

TEST(PasswordDigestTest, SaltedSha256InLowerCaseHex)
{
    // The case of the name counts, so "Admin" and "admin" give different digests. An empty
    // password gives empty text, not a digest.
    EXPECT_EQ(
        PasswordDigest::compute("Admin", "secret"), "e58737d394fb7313d6b1e12f9fe40171d6536c7c1fbedc9973cff51c1135eba3");
    EXPECT_EQ(
        PasswordDigest::compute("admin", "secret"), "9915fa8f869a6e9140bdbfc568b7d530ddb85b4eb283a39f9d92a8e953df2f97");
    EXPECT_EQ(PasswordDigest::compute("Admin", ""), "");
}

namespace {

struct TextFixture : ::testing::Test {
    Model model;
    // Declared before password and so destroyed after it, because password is given its address as
    // salt source.
    PString user{&model, 7956, 32, "Admin", ParamKey(), ParamName(), ParamName(), ParamItemList("User name|%s")};
    // A SHA-256 digest takes 64 hex digits; a smaller limit would cut it.
    PString password{&model, 7865, 64, "", ParamKey(), ParamName(), ParamName(), ParamItemList("Password|%s")};

    TextFixture()
    {
        password.passwordFlag = true;
        password.setSaltSource(&user);
    }
};

} // namespace

TEST_F(TextFixture, PasswordFieldStoresTheDigestAndShowsStars)
{
    EXPECT_EQ(password.hashWithId(), 7956);
    EXPECT_TRUE(password.setFromText("secret", false));
    EXPECT_EQ(password.value(kindLive), PasswordDigest::compute("Admin", "secret"));
    EXPECT_EQ(password.shownValue(0), "******");
    EXPECT_TRUE(model.settingsChanged);

    // The second argument marks text that is already a digest. The password's length cannot be
    // told from it, so the number of stars is fixed.
    EXPECT_TRUE(password.setFromText("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true));
    EXPECT_EQ(password.shownValue(0), "**********") << "a digest from the browser shows ten stars";

    password.maskedLength = 9000;
    EXPECT_EQ(password.shownValue(0)->size(), 8192U);

    // False, as the name is the same, yet the password is still emptied: its digest depends on the
    // name and would not match under another.
    EXPECT_FALSE(user.setValue("Admin"));
    EXPECT_EQ(password.value(kindLive), "") << "setting the salt source empties its password fields";
    EXPECT_EQ(password.maskedLength, 0);
    EXPECT_EQ(password.shownValue(0), "");
}

TEST_F(TextFixture, TextsAreCutAndComparedAtMaxLength)
{
    const std::string forty(40, 'q');
    PString text(&model, 1, 32, forty, ParamKey(), ParamName(), ParamName(), ParamItemList("T|%s"));
    for (int kind : {0, 2, 3, 5}) {
        EXPECT_EQ(text.value(kind), forty.substr(0, 32));
    }
    // The text is cut before it is compared; otherwise forty letters would differ from the stored
    // 32 and count as a change.
    EXPECT_FALSE(text.setValue(forty));
    EXPECT_EQ(text.itemText(0, 0), "T|" + forty.substr(0, 32));
}

TEST_F(TextFixture, WidgetWordsAndTextRecord)
{
    Words w;
    WordWriter writer(w.buffer, w.cursor);
    user.writeWidgetWords(writer);
    password.writeWidgetWords(writer);
    // Six words per field: the limit first, the password flag second, and last the id of the salt
    // source, low half first. 0xFFFF twice is -1, for none.
    EXPECT_EQ(w.written(), (std::vector<std::uint16_t>{32, 0, 1, 0, 0xFFFF, 0xFFFF, 64, 1, 1, 0, 7956, 0}));

    password.setFromText("abc", false);
    UpdateContext context;
    UpdateRecord record;
    record.viewer = 4;
    Words rec;
    WordWriter recWriter(rec.buffer, rec.cursor);
    password.writeWords(context, record, recWriter);
    EXPECT_EQ(rec.written(), (std::vector<std::uint16_t>{3, 0x2A2A, 0x2A00, 0})) << "no editable text for a password";
}

TEST_F(TextFixture, TextValuesAreTakenOnlyFromReceivedValues)
{
    PString field(&model, 2, 8, "", ParamKey(), ParamName(), ParamName(), ParamItemList("F|%s"));
    std::vector<std::int32_t> values{0, 12};
    for (int i = 0; i < 12; ++i) {
        values.push_back('a' + i);
    }
    int position = 1;
    // 13 is the index of the last received value. Eight characters are kept, but position passes
    // the length and all twelve, 1 + 1 + 12 = 14, so a following read does not start inside this
    // text.
    EXPECT_TRUE(field.readTextValues(ReceivedValues(values, 13), position, true));
    EXPECT_EQ(field.value(kindLive), "abcdefgh");
    EXPECT_EQ(position, 14) << "13 past the length value";

    // A declared length past the received values: only received bytes are taken.
    std::vector<std::int32_t> stale{0, 5, 'x', 'y', 'Z', 'Z', 'Z'};
    position = 1;
    EXPECT_TRUE(field.readTextValues(ReceivedValues(stale, 3), position, true));
    EXPECT_EQ(field.value(kindLive), "xy");

    // Adding this length to position would overflow an int; position ends one past the last
    // received value instead.
    std::vector<std::int32_t> huge{0, 0x7FFFFFFF, 'k'};
    position = 1;
    field.readTextValues(ReceivedValues(huge, 2), position, true);
    EXPECT_EQ(position, 3);

    position = 1;
    EXPECT_FALSE(field.readTextValues(ReceivedValues(values, 13), position, false));
    EXPECT_EQ(position, 14) << "a viewer without rights is skipped past the text";
}

TEST(PDisplayTextTest, WidthAndLabelLength)
{
    Model model;
    PDisplayText version(&model, 1, 64, "1.0", ParamItemList("Software version|%s"));
    version.widgetHook();
    EXPECT_EQ(version.width(), 64);
    EXPECT_EQ(version.labelLength(0), 17);
    PDisplayText framed(&model, 2, 20, "", ParamItemList("Note|[%s]!"));
    framed.widgetHook();
    // The limit of 20 plus the three fixed characters around the text.
    EXPECT_EQ(framed.width(), 23);
    EXPECT_FALSE(framed.isSavedAtLevel(-1));
    EXPECT_FALSE(framed.isEnabledAtLevel(-1));
}

TEST(PBoolTest, TextsWordsAndStatusStyle)
{
    Model model;
    PBool check(&model, 1, false, 0, ParamKey(), ParamName(), ParamName(), ParamItemList("RT on|%s"));
    // A number other than 0 is true, and text without a number counts as 0.
    const std::pair<const char*, bool> parses[] = {{"0", false}, {"1", true}, {"7", true}, {"abc", false}, {"", false}};
    for (const auto& [text, expected] : parses) {
        EXPECT_EQ(check.parse(text, 0), expected) << text;
    }
    EXPECT_FALSE(check.fromNormalized(0.49F, 0));
    EXPECT_TRUE(check.fromNormalized(0.5F, 0));
    EXPECT_EQ(check.itemText(0, 0), "RT on|NO");
    EXPECT_EQ(static_cast<int>(check.widgetType()), 8);

    const Group on({1});
    UpdateContext context;
    UpdateRecord record;
    EXPECT_TRUE(check.readWords(context, on.received(), record));
    EXPECT_EQ(check.valueText(0), "1");
    record.viewer = 9;
    Words w;
    WordWriter writer(w.buffer, w.cursor);
    check.writeWords(context, record, writer);
    check.writeWords(context, record, writer);
    EXPECT_EQ(w.written(), (std::vector<std::uint16_t>{1})) << "sent once per change";

    // With style 2 the value is for show: it is not saved, and the group that check accepted is
    // refused.
    PBool lamp(&model, 2, false, 2, ParamKey(), ParamName(), ParamName(), ParamItemList("Lamp|%s"));
    EXPECT_FALSE(lamp.isSavedAtLevel(-1));
    EXPECT_FALSE(lamp.readWords(context, on.received(), record));
    EXPECT_EQ(static_cast<int>(lamp.widgetType()), 24);
}

TEST(WordWriterTest, NumbersAndTexts)
{
    Words w;
    WordWriter writer(w.buffer, w.cursor);
    writer.text("abc", 8192);
    writer.text("", 8192);
    writer.int32(-2);
    // Two characters share a word, the first in the upper byte, so "c" is padded to 0x6300. Empty
    // text is a single 0, and -2 goes out low half first.
    EXPECT_EQ(w.written(), (std::vector<std::uint16_t>{3, 0x6162, 0x6300, 0, 65534, 65535}));
    Words big;
    WordWriter bigWriter(big.buffer, big.cursor);
    bigWriter.text(std::string(9000, 'z'), 8192);
    EXPECT_EQ(big.cursor, 1 + 4096);
    EXPECT_EQ(big.buffer[0], 8192);
    std::vector<std::uint16_t> tiny(2);
    int cursor = 0;
    WordWriter tinyWriter(tiny, cursor);
    // Needs 1 + 3 words and has room for 2.
    tinyWriter.text("abcdef", 100);
    EXPECT_EQ(tinyWriter.dropped(), 2) << "words past the end are dropped, not written";
}

TEST(OldNewTest, ChangedRevertCommitSetBoth)
{
    OldNew<int> rights;
    EXPECT_FALSE(rights.changed());
    // The low 16 bits are all zero, so a comparison of those alone would miss the change.
    rights.newValue = static_cast<int>(0x80000000U);
    EXPECT_TRUE(rights.changed()) << "the whole 32-bit value counts";
    rights.commit();
    EXPECT_FALSE(rights.changed());
    EXPECT_EQ(rights.oldValue, static_cast<int>(0x80000000U));
    rights.newValue = 3;
    // commit made this the old value, so revert comes back to it and not to the initial one.
    rights.revert();
    EXPECT_EQ(rights.newValue, static_cast<int>(0x80000000U));

    OldNew_cstr<32> name;
    // Cut to 32 characters, with the closing zero at index 32. The shorter "Admin" replaces the
    // text below, so revert must bring back its full length.
    name.setBoth(std::string(40, 'n'));
    EXPECT_FALSE(name.changed());
    EXPECT_EQ(OldNew_cstr<32>::view(name.newValue), std::string(32, 'n'));
    name.setNew("Admin");
    EXPECT_TRUE(name.changed());
    name.revert();
    EXPECT_EQ(OldNew_cstr<32>::view(name.newValue), std::string(32, 'n'));
    EXPECT_EQ(name.newValue[32], '\0');

    UserAccount account;
    EXPECT_FALSE(account.enabled.changed());
    EXPECT_FALSE(account.userName.changed());
}
