// IPv4 address texts, the loopback test, the local addresses and resolution.
#include "quarnLib/net/address.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>

using quarn::test::IsOk;
using ::testing::Contains;

namespace {

// Checks the IPv4 address helpers on fixed texts and on what the machine itself reports. address()
// builds the socket address for the text tests, with the port in network byte order and a failed
// expectation if the dotted text does not parse. The last two tests depend on the machine's name
// resolution.
sockaddr_in address(const char* dotted, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, dotted, &a.sin_addr), 1);
    return a;
}

TEST(Address, Texts) {
    EXPECT_EQ(quarn::net::addressText(address("10.0.0.5", 443)), "10.0.0.5:443");
    // Port 0 counts as no port, so the colon is left out too.
    EXPECT_EQ(quarn::net::addressText(address("10.0.0.5", 0)), "10.0.0.5");
    EXPECT_EQ(quarn::toString(address("192.168.1.20", 104)), "192.168.1.20:104");
    EXPECT_EQ(quarn::net::addressText(address("255.255.255.255", 65535)), "255.255.255.255:65535");
}

TEST(Address, Loopback) {
    const struct {
        // The whole 127.x.x.x range counts, with or without a port. A colon must be followed by a
        // number up to 65535, and a name is refused.
        const char* text;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},     {"127.255.1.2:8080", true}, {"127.0.0.1:65535", true},
        {"10.0.0.1", false},     {"128.0.0.1", false},       {"127.0.0.1:65536", false},
        {"127.0.0.1:", false},   {"127.0.0.1:x", false},     {"localhost", false},
        {"", false},             {"1.2.3.4:80", false},      {"127.0.0.1:-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn::net::isLoopback(c.text), c.loopback) << c.text;
}

TEST(Address, HostIpsListNoLoopbackAndNoRepeats) {
    const auto ips = quarn::net::hostIps();
    // Name resolution is the machine's affair, so its failure skips the test.
    if (!ips.hasValue()) GTEST_SKIP() << "this machine's name does not resolve: " << ips.error().what();
    std::set<std::string> seen;
    for (const auto& ip : *ips) {
        EXPECT_FALSE(ip.starts_with("127.")) << ip;
        EXPECT_TRUE(seen.insert(ip).second) << "listed twice: " << ip;
    }
}

TEST(Address, Resolve) {
    const auto local = quarn::net::resolve("localhost");
    ASSERT_THAT(local, IsOk());
    EXPECT_THAT(*local, Contains("127.0.0.1"));
    const auto dotted = quarn::net::resolve("10.1.2.3");
    ASSERT_THAT(dotted, IsOk());
    EXPECT_EQ(*dotted, std::vector<quarn::string::Str>{"10.1.2.3"});
    // The .invalid domain is reserved and never resolves.
    EXPECT_FALSE(quarn::net::resolve("no-such-host.invalid").hasValue());
}

} // namespace
