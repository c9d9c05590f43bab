/*
 * Checks how SenderWatch judges senders by their recent datagrams, and how SenderAddress compares
 * and prints them. The helpers build addresses through sockaddr_storage, the form a socket
 * reports. The tests feed record() one result at a time, then query the state it left, so the
 * order of the calls decides each outcome.
 */
#include "reception/SenderWatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

SenderAddress v4(const char* address, std::uint16_t port)
{
    sockaddr_storage storage{};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // Copying the bytes avoids reading one socket structure through a pointer to another; the rest
    // of storage stays zero.
    std::memcpy(&storage, &a, sizeof a);
    return SenderAddress::from(storage);
}

SenderAddress v6(const char* address, std::uint16_t port)
{
    sockaddr_storage storage{};
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    std::memcpy(&storage, &a, sizeof a);
    return SenderAddress::from(storage);
}

std::string text(const SenderAddress& s)
{
    char buffer[80];
    // The returned string owns its characters, so nothing refers to buffer once this function
    // ends.
    return s.format(buffer, sizeof buffer);
}

TEST(SenderWatch, AddressesAreOneSenderWhicheverSocketFamilyReportsThem)
{
    // A dual-stack socket reports IPv4 senders as mapped IPv6 addresses.
    EXPECT_EQ(v4("192.0.2.7", 5000), v6("::ffff:192.0.2.7", 5000));
    // The port is part of the identity: two streams from one host are judged separately.
    EXPECT_FALSE(v4("192.0.2.7", 5000) == v4("192.0.2.7", 5001));
    EXPECT_EQ(text(v6("::ffff:192.0.2.7", 5000)), "192.0.2.7:5000");
    EXPECT_EQ(text(v6("2001:db8::7", 6000)), "[2001:db8::7]:6000");
    EXPECT_EQ(text(SenderAddress{}), "unknown sender");
}

TEST(SenderWatch, ASenderTurnsUnreadableAtHalfOfItsRecentDatagramsAndBackAfterSixteenGoodOnes)
{
    SenderWatch watch;
    const SenderAddress s = v4("192.0.2.1", 1000);
    // The odd bad datagram of a good stream changes nothing.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(watch.record(s, i % 5 != 0, true), SenderWatch::Change::none) << i;
    EXPECT_FALSE(watch.unreadable(s));

    SenderWatch other;
    int turnedAt = -1;
    // Even values of i are unreadable, so the eighth bad datagram comes at i = 14, before sixteen
    // have been heard.
    for (int i = 0; i < 16 && turnedAt < 0; ++i)
        if (other.record(s, i % 2 == 1, true) == SenderWatch::Change::becameUnreadable)
            turnedAt = i;
    EXPECT_EQ(turnedAt, 14) << "the eighth unreadable one of the last sixteen";
    EXPECT_TRUE(other.unreadable(s));
    EXPECT_TRUE(other.looksProtected(s));
    // Recovery needs sixteen good datagrams in a row, not merely fewer than eight bad ones: a
    // single good one here must not end the unreadable state.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(other.record(s, true, true), SenderWatch::Change::none) << i;
    EXPECT_EQ(other.record(s, true, true), SenderWatch::Change::becameReadable);
    EXPECT_FALSE(other.unreadable(s));
}

TEST(SenderWatch, TellsAProtectedStreamFromDatagramsOfNoKnownVersion)
{
    SenderWatch watch;
    const SenderAddress garbage = v4("192.0.2.2", 2000);
    const SenderAddress protectedStream = v4("192.0.2.3", 3000);
    for (int i = 0; i < 8; ++i) {
        watch.record(garbage, false, false);
        watch.record(protectedStream, false, true);
    }
    EXPECT_TRUE(watch.unreadable(garbage));
    EXPECT_FALSE(watch.looksProtected(garbage));
    EXPECT_TRUE(watch.unreadable(protectedStream));
    EXPECT_TRUE(watch.looksProtected(protectedStream));
}

TEST(SenderWatch, TheSenderHeardFromLongestAgoMakesWayWhenTheTableIsFull)
{
    SenderWatch watch;
    const SenderAddress first = v4("192.0.2.10", 10);
    // Eight failures make this sender unreadable, which shows whether its entry still exists: a
    // forgotten sender reads as not unreadable.
    for (int i = 0; i < 8; ++i)
        watch.record(first, false, true);
    ASSERT_TRUE(watch.unreadable(first));
    // Differing ports make capacity - 1 separate senders, which with the first one exactly fill
    // the table.
    for (std::uint16_t p = 0; p < SenderWatch::capacity - 1; ++p)
        watch.record(v4("192.0.2.11", static_cast<std::uint16_t>(100 + p)), true, true);
    EXPECT_TRUE(watch.unreadable(first)) << "still in the table";
    watch.record(v4("192.0.2.12", 12), true, true);
    EXPECT_FALSE(watch.unreadable(first)) << "made way for a new sender";
}

} // namespace
