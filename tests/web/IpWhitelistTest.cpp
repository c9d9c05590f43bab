#include "web/IpWhitelist.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::uint32_t ip(int a, int b, int c, int d)
{
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16)
        | (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

struct EntryCase {
    const char* text;
    std::vector<IpWhitelistEntry> expected; // after entry 0
};

TEST(IpWhitelist, ParsesEveryWrittenForm)
{
    const std::vector<EntryCase> cases = {
        {"127.0.0.1 192.168/16 10.11.12.13",
            {{ip(127, 0, 0, 1), 32}, {ip(192, 168, 0, 0), 16}, {ip(10, 11, 12, 13), 32}}},
        {"172.22.16.0/24", {{ip(172, 22, 16, 0), 24}}},
        {"172.22.16/24", {{ip(172, 22, 16, 0), 24}}},
        {"172.22.16.*", {{ip(172, 22, 16, 0), 24}}},
        {"10.*.*.*", {{ip(10, 0, 0, 0), 8}}},
        {"*.*.*.*", {{0, 0}}},
        {"10.*.3.*", {{ip(10, 0, 3, 0), 24}}},
        {"10.1.*", {{ip(10, 1, 0, 0), 32}}},
        {"*", {{0, 32}}},
        {"1..2", {{ip(1, 0, 2, 0), 32}}},
        {"3*4.1.1.1", {{ip(34, 1, 1, 1), 32}}},
        {"1.2.3.300", {{ip(1, 2, 4, 44), 32}}},
        {"10.0.0.1x", {{ip(10, 0, 0, 1), 32}}},
        {"/0", {{0, 0}}},
        {"1.2.3.4;5.6.7.8,9.9.9.9", {{ip(1, 2, 3, 4), 32}, {ip(5, 6, 7, 8), 32}, {ip(9, 9, 9, 9), 32}}},
        // An entry that starts with a star or a dot inherits nothing of the one before.
        {"10.1.2.3 *.5", {{ip(10, 1, 2, 3), 32}, {ip(0, 5, 0, 0), 32}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const IpWhitelist list(c.text);
        std::vector<IpWhitelistEntry> expected{{IpWhitelist::loopback, 32}};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(list.entries(), expected) << "text \"" << c.text << "\"";
    }
}

TEST(IpWhitelist, AdmitsByPrefixAndAlwaysLoopback)
{
    const IpWhitelist list("127.0.0.1 192.168/16 10.11.12.13 10.1.2.3/8");
    EXPECT_TRUE(list.admits(ip(192, 168, 5, 6)));
    EXPECT_FALSE(list.admits(ip(192, 169, 0, 1)));
    EXPECT_TRUE(list.admits(ip(10, 200, 1, 1)));
    EXPECT_FALSE(list.admits(ip(11, 0, 0, 1)));
    EXPECT_TRUE(list.admits(ip(127, 0, 0, 1)));
    EXPECT_FALSE(list.admits(ip(127, 0, 0, 2)));

    const IpWhitelist subnet("172.22.16.*");
    EXPECT_TRUE(subnet.admits(ip(172, 22, 16, 0)));
    EXPECT_TRUE(subnet.admits(ip(172, 22, 16, 255)));
    EXPECT_FALSE(subnet.admits(ip(172, 22, 17, 0)));

    EXPECT_TRUE(IpWhitelist("/0").admits(ip(8, 8, 8, 8)));
    const IpWhitelist empty("");
    EXPECT_TRUE(empty.admits(ip(127, 0, 0, 1)));
    EXPECT_FALSE(empty.admits(ip(127, 0, 0, 2)));
}

// A typing error must never open the server to every address: the pieces that would have done so
// when read literally yield no entry and are reported; a text without any valid entry admits
// loopback alone.
TEST(IpWhitelist, TyposNeverOpenTheServer)
{
    for (const char* text : {"10.0.0.1/", "/", "10.0.0.0/33", "10.0.0.1.5", "192.168.1.1\n192.168.1.2", "localhost",
             "10.0.0.0/99999999999999999999"}) {
        const IpWhitelist list(text);
        EXPECT_EQ(list.entries().size(), 1u) << text;
        EXPECT_FALSE(list.admits(ip(8, 8, 8, 8))) << text;
        EXPECT_TRUE(list.admits(IpWhitelist::loopback)) << text;
        ASSERT_EQ(list.rejected().size(), 1u) << text;
        EXPECT_EQ(list.rejected()[0], text);
    }
    // Stars after a part too many (as the fuzzer found: past the end of the entry's marks) open
    // nothing either.
    for (const char* text : {"/.\n*", "1.2.3.4.5.*", "/..*.*"}) {
        const IpWhitelist list(text);
        EXPECT_FALSE(list.admits(ip(8, 8, 8, 8))) << text;
        EXPECT_TRUE(list.admits(IpWhitelist::loopback)) << text;
        EXPECT_FALSE(list.rejected().empty()) << text;
    }
    // The valid neighbours of a bad entry still count.
    const IpWhitelist mixed("10.0.0.1/ 192.168.1.0/24");
    EXPECT_TRUE(mixed.admits(ip(192, 168, 1, 7)));
    EXPECT_FALSE(mixed.admits(ip(10, 0, 0, 2)));
    EXPECT_EQ(mixed.rejected(), std::vector<std::string>{"10.0.0.1/"});
}

TEST(IpWhitelist, LongDigitRunsAndLongTextsStayBounded)
{
    // Digit runs far beyond 32 bits saturate: no overflow, and the result is a refused entry or a
    // defined address.
    const IpWhitelist huge("99999999999999999999999999.1.1.1");
    EXPECT_EQ(huge.entries().size(), 2u);

    // 3,000 one-digit addresses ("1" is 1.0.0.0) fit the 8,192 characters; 2,047 are kept.
    std::string many;
    for (int i = 0; i < 3000; ++i)
        many += std::to_string(i % 9 + 1) + " ";
    const IpWhitelist list(many);
    ASSERT_EQ(list.entries().size(), IpWhitelist::maxEntries);
    EXPECT_EQ(list.entries()[1].address, ip(1, 0, 0, 0));
    EXPECT_EQ(list.entries().back().address, ip(2046 % 9 + 1, 0, 0, 0));

    std::string longText(20000, 'x');
    longText.replace(100, 9, "10.9.8.7 ");
    longText.replace(9000, 9, "10.9.8.6 ");
    const IpWhitelist cut(longText);
    EXPECT_TRUE(cut.admits(ip(10, 9, 8, 7)));
    EXPECT_FALSE(cut.admits(ip(10, 9, 8, 6))); // beyond the 8,192 characters kept
}

// IPv6 clients: an IPv6 entry admits its network, "/0" everyone, an IPv4 entry no IPv6 client;
// IPv6 loopback is always admitted, and an IPv4 client of the dual-stack listener (::ffff:a.b.c.d)
// is judged by its IPv4 address. A colon in what is no IPv6 address (an address with a port) is
// refused and reported, never read as some IPv4 entry.
TEST(IpWhitelist, IPv6EntriesAndClients)
{
    struct Case {
        const char* list;
        const char* client;
        bool admitted;
    };
    const Case cases[] = {
        {"2001:db8:1::/48", "2001:db8:1:ffff::7", true},
        {"2001:db8:1::/48", "2001:db8:2::7", false},
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::1", "2001:db8::2", false},
        {"fd00::/7", "fdff:1::1", true},
        {"fd00::/9", "fd80::1", false},
        {"/0", "2001:db8::1", true},
        {"::/0", "192.0.2.1", true},
        {"10.0.0.0/8", "2001:db8::1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"2001:db8::/32", "::ffff:10.1.2.3", false},
        {"", "::1", true},
        {"", "::2", false},
        {"192.168.1.1:8080", "192.168.1.1", false},
    };
    for (const Case& c : cases) {
        const auto client = PeerAddress::parse(c.client);
        ASSERT_TRUE(client) << c.client;
        EXPECT_EQ(IpWhitelist(c.list).admits(*client), c.admitted) << c.list << " " << c.client;
    }
    for (const char* typo : {"192.168.1.1:8080", "2001:db8::/129", "2001:db8::/", "2001:db8:::1", "fe80::1%eth0"}) {
        const IpWhitelist list(typo);
        EXPECT_EQ(list.entries().size(), 1u) << typo;
        EXPECT_EQ(list.rejected(), std::vector<std::string>{typo}) << typo;
    }
}

// How clients are counted for the per-client limits: each whole address, IPv4 or IPv6 alike (a
// host of an IPv6 network never counts with its neighbours of the /64), and an IPv4 client of the
// dual-stack listener as the IPv4 address it is; an IPv6 address never as an IPv4 one whose bits
// it shares.
TEST(PeerAddress, ClientsAreWholeAddresses)
{
    struct Case {
        const char* a;
        const char* b;
        bool sameClient;
    };
    const Case cases[] = {
        {"2001:db8:1:2::5", "2001:db8:1:2:ffff:ffff:ffff:ffff", false},
        {"2001:db8:1:2::5", "2001:db8:1:2::6", false},
        {"2001:db8:1:2::5", "2001:DB8:1:2:0:0:0:5", true},
        {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
        {"192.0.2.1", "192.0.2.2", false},
        {"::ffff:192.0.2.1", "192.0.2.1", true},
        {"::c000:201", "192.0.2.1", false},
        {"::1", "::2", false},
        {"0.0.0.1", "::1", false},
    };
    for (const Case& c : cases) {
        const auto a = PeerAddress::parse(c.a);
        const auto b = PeerAddress::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(a->key() == b->key(), c.sameClient) << c.a << " " << c.b;
        EXPECT_EQ(a->text() == b->text(), c.sameClient) << c.a << " " << c.b;
    }
    EXPECT_EQ(PeerAddress::parse("2001:DB8:1:2:3:4:5:6")->text(), "2001:db8:1:2:3:4:5:6");
    EXPECT_EQ(PeerAddress::parse("::ffff:192.0.2.1")->text(), "192.0.2.1");
    EXPECT_EQ(PeerAddress::parse("2001:db8::1")->authority(8080), "[2001:db8::1]:8080");
    EXPECT_EQ(PeerAddress::parse("192.0.2.1")->authority(80), "192.0.2.1:80");
    EXPECT_FALSE(PeerAddress::parse("192.0.2.1:80"));
}

TEST(IpWhitelist, RefreshParsesOnlyAChangedText)
{
    IpWhitelist list("10.0.0.1");
    EXPECT_FALSE(list.refresh("10.0.0.1"));
    EXPECT_TRUE(list.refresh("10.0.0.2"));
    EXPECT_TRUE(list.admits(ip(10, 0, 0, 2)));
    EXPECT_FALSE(list.admits(ip(10, 0, 0, 1)));
}

} // namespace
