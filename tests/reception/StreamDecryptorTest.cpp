#include "reception/StreamDecryptor.h"

#include "reception/StreamKeyDerivation.h"

#include "tests/reception/ReceptionTestSupport.h"
#include "tests/reception/StreamWriter.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes keyOne{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const std::string keyOneText = "000102030405060708090a0b0c0d0e0f";
const Bytes keyTwo{0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
const std::string keyTwoText = "F0E1D2C3B4A5968778695A4B3C2D1E0F"; // upper case on purpose

class StreamDecryptorTest : public testing::Test {
protected:
    Bytes run(Bytes datagram)
    {
        const std::size_t n = decryptor.decryptAndVerify(datagram);
        datagram.resize(n);
        return datagram;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts texts;
    ReceptionCounters counters;
    StreamDecryptor decryptor{config, texts, counters};
};

TEST_F(StreamDecryptorTest, CheckByteIsCrc8WithPolynomial7)
{
    const std::string check = "123456789";
    EXPECT_EQ(decryptor.checkByte(Bytes(check.begin(), check.end())), 0xF4);
    EXPECT_EQ(decryptor.checkByte(Bytes{0x01}), 0x07);
    EXPECT_EQ(decryptor.checkByte(Bytes{0x80}), 0x89);
    EXPECT_EQ(decryptor.checkByte(Bytes{0xFF}), 0xF3);
    EXPECT_EQ(decryptor.checkByte(Bytes{}), 0x00);
}

TEST_F(StreamDecryptorTest, DecryptsHandWorkedProtectedDatagram)
{
    const Bytes plain{0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
        0x18, 0x19, 0x1a, 0x1b};
    const Bytes wire{0x01, 0x3d, 0x2f, 0x8f, 0xc1, 0x03, 0xf3, 0xe7, 0x6c, 0xd9, 0x97, 0x48, 0x5f, 0x17, 0x2b, 0xd5,
        0xb8, 0x18, 0x19, 0x1a, 0x1b};
    EXPECT_EQ(zoztest::protect(plain, keyOne), wire); // the test writer agrees with the worked vector

    texts.setKeyText(1, keyOneText);
    EXPECT_EQ(run(wire), wire); // protection off: untouched
    texts.protectionEnabled = true;
    EXPECT_EQ(run(wire), plain);
    EXPECT_EQ(counters.decryptionFailures, 0u);
}

TEST_F(StreamDecryptorTest, BlockLayoutAndTamperingAtEveryLength)
{
    texts.setKeyText(1, keyOneText);
    texts.protectionEnabled = true;
    // Lengths on the wire from 2 (check byte only) through several blocks with and without a
    // clear tail, 17 (one block, no tail) and 20 (one block, 3 clear bytes) among them.
    for (std::size_t wireLength = 2; wireLength <= 50; ++wireLength) {
        Bytes plain(wireLength - 1);
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<std::uint8_t>(0x31 * i + wireLength);
        const Bytes wire = zoztest::protect(plain, keyOne);
        ASSERT_EQ(wire.size(), wireLength);
        // Below one whole block everything after the version byte, check byte included, is clear.
        const std::size_t tail = std::min((wireLength - 1) % 16, plain.size() - 1);
        EXPECT_TRUE(std::equal(wire.end() - tail, wire.end(), plain.end() - tail)) << "clear tail of " << wireLength;
        EXPECT_EQ(run(wire), plain) << wireLength;

        // Any single-bit error in the checked bytes of the clear tail is caught by the CRC.
        if (tail > 0) {
            Bytes tampered = wire;
            tampered.back() ^= 0x10;
            EXPECT_TRUE(run(tampered).empty()) << wireLength;
        }
    }
    EXPECT_TRUE(run(Bytes{}).empty());
    EXPECT_TRUE(run(Bytes{0x01}).empty()); // no check byte at all
    EXPECT_GT(counters.decryptionFailures, 2u);
}

TEST_F(StreamDecryptorTest, KeyTextsAreStrictHexadecimalOfSixteenBytes)
{
    StreamProtector::Key a{};
    StreamProtector::Key b{};
    ASSERT_TRUE(decryptor.decodeKey(a, "f0e1d2c3b4a5968778695a4b3c2d1e0f"));
    ASSERT_TRUE(decryptor.decodeKey(b, keyTwoText));
    EXPECT_EQ(a, b);
    EXPECT_EQ(Bytes(a.begin(), a.end()), keyTwo);

    const std::string bad[] = {keyOneText.substr(0, 30), keyOneText.substr(0, 31), keyOneText + "0",
        "000102030405060708090a0b0c0d0e0g", "00010203040506070809 a0b0c0d0e0f"};
    for (const std::string& text : bad)
        EXPECT_FALSE(decryptor.isValidKey(text)) << text;
    EXPECT_FALSE(decryptor.isValidKey(""));
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Failed to decode stream protection key, incorrect length").size(), 5u);
    EXPECT_EQ(
        zoztest::countOf(zoztest::statusTexts(config), "Failed to decode stream protection key, incorrect length"), 5);
}

TEST_F(StreamDecryptorTest, NoLoadableKeyDropsEverythingAndReportsOncePerKeyChange)
{
    texts.protectionEnabled = true;
    texts.setKeyText(1, "not a key");
    const Bytes unprotected = zoztest::dataPacket(100, 2040);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(run(unprotected).empty());
    EXPECT_EQ(counters.droppedWithoutKey, 20u);

    texts.setKeyText(1, "still not a key");
    for (int i = 0; i < 5; ++i)
        run(unprotected);

    // A valid key makes the stream flow again.
    texts.setKeyText(1, keyOneText);
    EXPECT_EQ(run(zoztest::protect(unprotected, keyOne)), unprotected);
    EXPECT_EQ(counters.droppedWithoutKey, 25u);

    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Failed to decode stream protection key, incorrect length").size(), 2u);
    EXPECT_EQ(
        capture->messagesContaining("Stream protection is on, but no valid stream key is set: dropping all packets")
            .size(),
        2u);
}

TEST_F(StreamDecryptorTest, SecondKeyTakesOverAfterThreeValidDatagramsInARow)
{
    texts.setKeyText(1, keyOneText);
    texts.setKeyText(2, keyTwoText);
    texts.protectionEnabled = true;
    const Bytes plain = zoztest::dataPacket(4096, 2040, 40);
    const Bytes underTwo = zoztest::protect(plain, keyTwo);
    const Bytes underOne = zoztest::protect(plain, keyOne);

    // Verified by the second key: passed on, one byte shorter, but the stream key stays.
    EXPECT_EQ(run(underTwo), plain);
    EXPECT_EQ(run(underTwo), plain);
    EXPECT_EQ(decryptor.secondKeyStreak(), 2);
    // A stream-key success starts the count again.
    EXPECT_EQ(run(underOne), plain);
    EXPECT_EQ(decryptor.secondKeyStreak(), 0);

    // Stray data that happens to verify under the second key but is no packet does not count.
    Bytes stray = plain;
    stray[0] = 7; // a version nobody sends
    EXPECT_TRUE(run(zoztest::protect(stray, keyTwo)).empty());
    EXPECT_EQ(decryptor.secondKeyStreak(), 0);

    EXPECT_EQ(run(underTwo), plain);
    EXPECT_EQ(run(underTwo), plain);
    EXPECT_EQ(texts.snapshot().first.view(), keyOneText);
    EXPECT_EQ(run(underTwo), plain);
    const auto after = texts.snapshot();
    EXPECT_EQ(after.first.view(), keyTwoText);
    EXPECT_TRUE(after.second.empty());
    EXPECT_EQ(counters.secondKeyPromotions, 1u);

    // From now on the former second key is the stream key, and the old one is gone.
    EXPECT_EQ(run(underTwo), plain);
    EXPECT_TRUE(run(underOne).empty());
}

// As a settings file sets a key: the second key alone, no stream key yet, and a sender under
// another key, whose datagrams fail save the few that verify under any key by chance.
TEST_F(StreamDecryptorTest, SecondKeyVerificationsWithAFailureBetweenThemNeverAddUpToATakeOver)
{
    texts.setKeyText(2, keyTwoText);
    texts.protectionEnabled = true;
    const Bytes plain = zoztest::dataPacket(4096, 2040, 40);
    const Bytes lucky = zoztest::protect(plain, keyTwo);
    const Bytes foreign = zoztest::protect(plain, keyOne);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(run(lucky), plain);
        EXPECT_EQ(run(lucky), plain);
        EXPECT_TRUE(run(foreign).empty());
        EXPECT_EQ(decryptor.secondKeyStreak(), 0);
    }
    EXPECT_EQ(counters.secondKeyPromotions, 0u);
    EXPECT_TRUE(texts.snapshot().first.empty());
    EXPECT_EQ(texts.snapshot().second.view(), keyTwoText);

    // A sender that switched to the second key: three in a row.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run(lucky), plain);
    EXPECT_EQ(texts.snapshot().first.view(), keyTwoText);
    EXPECT_EQ(counters.secondKeyPromotions, 1u);
}

TEST_F(StreamDecryptorTest, RecoveryPacketsCountTowardsTheSecondKey)
{
    texts.setKeyText(2, keyTwoText);
    texts.protectionEnabled = true;
    Bytes recovery = zoztest::writeRecoveryHeader(3, 1000, 1024, 0, 4, 2);
    recovery.insert(recovery.end(), 16, 0x5a);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run(zoztest::protect(recovery, keyTwo)), recovery);
    EXPECT_EQ(texts.snapshot().first.view(), keyTwoText);
}

TEST_F(StreamDecryptorTest, FreshProtectorWithoutTextsHasNoKey)
{
    EXPECT_FALSE(decryptor.keyLoaded());
    EXPECT_FALSE(decryptor.loadKeys());
}

// Known answers, worked out once apart from this program: a throwaway C program calling libsodium
// 1.0.18's crypto_pwhash directly with the password's bytes, the 16 salt bytes "Zozuzori-stream1",
// 4 passes, 33,554,432 bytes of memory, Argon2i version 1.3 and a 16-byte output, printed as lower-case
// hexadecimal. A sender keyed from the same password has these keys: a changed salt, limit or
// algorithm here would leave every receiver deaf to it while passing every other test.
constexpr std::string_view keyOfCorrectHorse = "7e581e1bf1efde4ceeebeff4b8ddf4a3";
constexpr std::string_view keyOfEmptyPassword = "ce50e0cb2eff9c5b2ea4e07264112e0e";

TEST(StreamKeyDerivation, PasswordGivesItsKnownLowerCaseKeyEveryTime)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts texts;
    ASSERT_TRUE(deriveStreamKeyFromPassword("correct horse", texts, config));
    const std::string first(texts.snapshot().second.view());
    EXPECT_EQ(first, keyOfCorrectHorse);

    StreamKeyTexts again;
    ASSERT_TRUE(deriveStreamKeyFromPassword("correct horse", again, config));
    EXPECT_EQ(again.snapshot().second.view(), first);

    StreamKeyTexts other;
    ASSERT_TRUE(deriveStreamKeyFromPassword("", other, config)); // an empty password derives too
    EXPECT_EQ(other.snapshot().second.view(), keyOfEmptyPassword);

    const auto posted = zoztest::statusTexts(config);
    EXPECT_EQ(zoztest::countOf(posted,
                  "New authentication key: " + first
                      + "\nSet this key on your server and all your clients so that they can "
                        "authenticate the stream."),
        2);
    config.logger.shutdown();
    for (const auto& line : capture->messages())
        EXPECT_EQ(line.find(first), std::string::npos) << "key in the log: " << line;
}

} // namespace
