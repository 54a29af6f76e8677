// The conversation machinery of a cloud connection: the handshake with its
// retries, the fixed and sized replies, reading to the end of a session and the
// switch to the pre-shared-key session, against the simulated cloud.

#include "quarnLib/async/Thread.h"
#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/log/types.h"

#include "quarnLib/test/conn/simLink.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/freePort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

using quarn::Error;
using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::thrown;
using quarn::test::SimLink;
using testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

/// A loopback port that nothing listens on.
std::uint16_t closedPort() { return quarn::test::freePort(); }

// Each failed attempt logs one such warning, so the count tells how many attempts were made.
std::size_t handshakeWarnings(const quarn::test::ScopedCapture& capture) {
    std::size_t n = 0;
    for (const auto& r : capture.records())
        if (r.level == quarn::log::Level::Warn && r.message.starts_with("Handshake failed")) ++n;
    return n;
}

/// Options for a closed port, with the simulator's CA.
struct ClosedPort {
    // The simulator in link only supplies the CA file; the port given is the closed one, so every
    // attempt fails at connecting. The setup runs in the body because it needs link to be built
    // already.
    explicit ClosedPort(std::uint64_t attempts, quarn::time::Duration delay) {
        options.setup("T", "127.0.0.1", closedPort(),
                      quarn::conn::readCAFile(link.sim.dataFolder().string(), "/nonexistent"), attempts, delay);
    }
    SimLink link;
    quarn::conn::DefaultOptions options;
};

/// Options whose host cannot be read: the lookup fails with a system error.
class HostFails final : public quarn::conn::Options {
public:
    const quarn::net::TLSContext& TLSContext() const override { return context_; }
    const quarn::string::Str& token() const override { return token_; }
    const quarn::string::Str& host() const override {
        // Any system error would do, as long as its code can be recognised in the result.
        throw std::system_error(EMFILE, std::system_category(), "Cannot read the host");
    }
    std::uint16_t port() const override { return 1; }
    std::uint64_t handshakeAttempts() const override { return 1; }
    quarn::time::Duration handshakeRetryDelay() const override { return quarn::time::Duration(0s); }
    quarn::ErrorOr<quarn::net::TLSContext> TLSPSKContext() const override {
        return quarn::makeError(Code::NotInitialized, "no pre-shared key");
    }

private:
    quarn::net::TLSContext context_;
    quarn::string::Str token_ = "T";
};

// The exception thrown by host() must not escape from checkNetwork. It comes back as an error
// result with the same code and category, not as a general failure.
TEST(CheckNetwork, AFailureKeepsItsSystemCode) {
    const HostFails options;
    quarn::conn::Connection c(options, {5s, 10s, 10s});
    const auto result = c.checkNetwork();
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error().code(), std::error_code(EMFILE, std::system_category())) << result.error().what();
    EXPECT_THAT(result.error().message(), HasSubstr("Cannot read the host"));
}

TEST(Handshake, EveryFailedAttemptIsFollowedByTheDelayThenTheLastErrorIsThrown) {
    ClosedPort closed(3, 1s);
    quarn::test::ScopedCapture capture;
    quarn::conn::Connection c(closed.options, {5s, 10s, 10s});
    const auto start = Clock::now();
    const Error e = thrown([&] { c.handshake(); });
    // Three attempts with a delay of 1s take at least 3s, because the last failure is followed by
    // the delay too. Waiting only between attempts would take about 2s and fail here.
    EXPECT_GE(Clock::now() - start, 3s);
    EXPECT_TRUE(e.failed());
    EXPECT_FALSE(e.is(Code::StopRequested)) << e.what();
    EXPECT_EQ(handshakeWarnings(capture), 3u);
}

TEST(Handshake, ZeroOrOneAttemptOrNoDelayNeverWaits) {
    // Zero attempts still make one, and a single attempt does not wait although its delay is 60s.
    // Three attempts without a delay all run at once. The limit of 30s below is less than one such
    // delay, so a single wait would break it.
    for (const auto& [attempts, delay] : {std::pair<std::uint64_t, quarn::time::Duration>{0, 60s}, {1, 60s}, {3, 0s}}) {
        SCOPED_TRACE(attempts);
        ClosedPort closed(attempts, delay);
        quarn::test::ScopedCapture capture;
        quarn::conn::Connection c(closed.options, {5s, 10s, 10s});
        const auto start = Clock::now();
        EXPECT_TRUE(thrown([&] { c.handshake(); }).failed());
        EXPECT_LT(Clock::now() - start, 30s);
        EXPECT_EQ(handshakeWarnings(capture), attempts == 3 ? 3u : 1u);
    }
}

// The delay of 60s is far longer than the 30s allowed, so the handshake can only finish in time if
// the stop ends the wait. One warning at the end shows that no second attempt was started.
TEST(Handshake, AStopDuringTheWaitCancelsIt) {
    ClosedPort closed(3, 60s);
    quarn::test::ScopedCapture capture;
    std::atomic<bool> started{false};
    Error result;
    Clock::duration took{};
    auto thread = quarn::async::startThread(
        "Handshake",
        [&] {
            quarn::conn::Connection c(closed.options, {5s, 10s, 10s});
            started = true;
            const auto start = Clock::now();
            result = thrown([&] { c.handshake(); });
            took = Clock::now() - start;
        },
        std::stop_source());
    ASSERT_THAT(thread, IsOk());
    while (handshakeWarnings(capture) == 0) std::this_thread::sleep_for(10ms);
    // The warning is logged before the wait begins; the pause gives the thread time to get into
    // it.
    std::this_thread::sleep_for(200ms);
    // result and took are plain variables written by the thread, so they may be read only after it
    // has ended.
    EXPECT_THAT((*thread)->stop(true), IsOk());
    EXPECT_THAT(result, HasError(Code::StopRequested, "Handshake cancelled"));
    EXPECT_LT(took, 30s);
    EXPECT_EQ(handshakeWarnings(capture), 1u);
}

// The simulator is told to answer the prelude wrongly. Another text is a protocol error that
// quotes what arrived, "NO" is a refusal with an empty message, and a closed session is an end of
// file, whose message is not compared.
TEST(Handshake, PreludeAnswersOtherThanOK) {
    const struct {
        nlohmann::json fault;
        Code code;
        const char* message;
    } cases[] = {
        {{{"reply", "XY"}}, Code::ConnProtocol, "Expected OK received XY"},
        {{{"reply", "NO"}}, Code::ConnNo, ""},
        {{{"close", true}}, Code::EndOfFile, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        SimLink link;
        ASSERT_TRUE(link.ok());
        // The table is const, so the command and verb are added to a copy.
        nlohmann::json fault = c.fault;
        fault["cmd"] = "fault";
        fault["verb"] = "prelude";
        link.sim.control(fault);
        auto connection = link.connection();
        const Error e = thrown([&] { connection.handshake(); });
        EXPECT_TRUE(e.is(c.code)) << e.what();
        if (c.code != Code::EndOfFile) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(Handshake, TheNextAttemptConnectsAgain) {
    SimLink link("T", 2, 10ms);
    ASSERT_TRUE(link.ok());
    // A count of 1 limits the fault to the first prelude; the second attempt, 10ms later, gets a
    // normal answer.
    link.sim.control({{"cmd", "fault"}, {"verb", "prelude"}, {"close", true}, {"count", 1}});
    {
        // The block ends the connection before the simulator is asked for its records. Two are
        // expected: the session closed in the prelude and the one that carried the echo.
        auto connection = link.connection();
        connection.handshake();
        connection.write(quarn::string::StrView("echo|C|A|T|1|~~"));
        connection.readExpect(quarn::string::StrView("ok"));
    }
    EXPECT_EQ(link.sim.received(2).size(), 2u);
}

/// Runs the handshake and a fetch line, then `read` on the connection.
Error afterFetchLine(SimLink& link, const std::function<void(quarn::conn::Connection&)>& read) {
    // The connection lives only in this function. When the caller looks at the simulator's last
    // record, the session is over.
    auto connection = link.connection();
    return thrown([&] {
        connection.handshake();
        connection.write(quarn::string::StrView("T|DICOM|uri|u1|~~"));
        read(connection);
    });
}

TEST(SizedReply, SizeThenPreSharedKeySession) {
    constexpr Code anyFailure = static_cast<Code>(-1);  // the number conversion's own error
    // The largest 64-bit number has 20 digits and just fits the limit of 20. The padded 12 is
    // longer and fails on its length although the value is small, while twenty nines fit but
    // exceed the type and fail in the conversion. An empty code means success. The body size need
    // not match the announced one, as only the number is read here.
    const struct {
        nlohmann::json fault;
        std::uint64_t size;     // when it passes
        Code code;              // when it fails
        const char* message;
        bool switched;
    } cases[] = {
        {{{"size_text", "1234"}, {"body_size", 1234}}, 1234, {}, "", true},
        {{{"size_text", "18446744073709551615"}, {"body_size", 1}}, 18446744073709551615u, {}, "", true},
        {{{"size_text", "000000000000000000012"}, {"body_size", 1}}, 0, Code::ReadLimitExceeded,
         "buffer is already at the max size of 20", false},
        {{{"size_text", ""}, {"body_size", 1}}, 0, Code::FromString, "", false},
        {{{"size_text", "12x"}, {"body_size", 1}}, 0, Code::FromString, "", false},
        {{{"size_text", "1,234"}, {"body_size", 1}}, 0, Code::FromString, "", false},
        {{{"size_text", "99999999999999999999"}, {"body_size", 1}}, 0, anyFailure, "", false},
        {{{"reply", "ok|12"}}, 0, Code::ConnProtocol, "Expected 'OK|' received ok|", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        SimLink link;
        ASSERT_TRUE(link.ok());
        nlohmann::json fault = c.fault;
        fault["cmd"] = "fault";
        fault["verb"] = "fetch";
        link.sim.control(fault);
        // Stays 0 when the read throws, since the assignment is then never reached.
        std::uint64_t size = 0;
        const Error e = afterFetchLine(link, [&](auto& connection) { size = connection.readOkAndResponseSize().count(); });
        if (c.code == Code{}) {
            EXPECT_THAT(e, IsOk());
            EXPECT_EQ(size, c.size);
        } else {
            EXPECT_TRUE(c.code == anyFailure ? e.failed() : e.is(c.code)) << e.what();
            // An empty message in the table means that the text is not compared.
            if (*c.message) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
        const auto record = link.last();
        // The switch to the pre-shared key comes only after a valid size. After any failure the
        // record must show no such session.
        EXPECT_EQ(record["psk"] != "", c.switched) << record.dump();
        if (c.switched) {
            EXPECT_EQ(record["psk_identity"], "Client_identity");
        }
    }
}

TEST(SizedReply, WithoutAPreSharedKeyTheSwitchIsRefusedBeforeAnythingChanges) {
    SimLink link;
    ASSERT_TRUE(link.ok());
    // setup alone provides the token, address and certificate part. That is enough for the
    // handshake, but there is no key for the switch.
    quarn::conn::DefaultOptions noPsk;
    noPsk.setup("T", "127.0.0.1", link.sim.port(),
                quarn::conn::readCAFile(link.sim.dataFolder().string(), "/nonexistent"), 1, 0s);
    quarn::conn::Connection connection(noPsk, {5s, 10s, 10s});
    connection.handshake();
    EXPECT_THAT(thrown([&] { connection.switchToPSK(); }),
                HasError(Code::NotInitialized, "TLS PSK context was not setup"));
    // Still in the certificate session: a request goes through.
    connection.write(quarn::string::StrView("echo|C|A|T|1|~~"));
    connection.readExpect(quarn::string::StrView("ok"));
}

TEST(ReadAll, PassesAtItsLimitAndFailsOneByteOver) {
    // An empty session is a valid reply of size 0 and not an error. 512000 bytes fill the limit
    // exactly, and one more byte must fail rather than be cut off.
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{512000}, std::uint64_t{512001}}) {
        SCOPED_TRACE(size);
        SimLink link;
        ASSERT_TRUE(link.ok());
        link.sim.control({{"cmd", "fault"}, {"verb", "external"}, {"body_size", size}});
        auto connection = link.connection();
        connection.handshake();
        connection.write(quarn::string::StrView("T|qDicom1|deviceId|T|~~"));
        const Error e = thrown([&] {
            // When readAll throws, the size check is skipped and only the error is judged below.
            const auto all = connection.readAll(512000);
            EXPECT_EQ(all.size(), size);
        });
        if (size <= 512000) EXPECT_THAT(e, IsOk());
        else EXPECT_THAT(e, HasError(Code::ReadLimitExceeded, "buffer is already at the max size of 512000"));
    }
}

// "NO" becomes ConnNo only if exactly "OK" was expected. Where "ok" was expected it is a protocol
// error like any other wrong text, and so is "OK", because case matters.
TEST(ReadExpect, OnlyNOWhereOKWasExpectedIsARefusal) {
    const struct {
        const char* reply;
        const char* expected;
        Code code;
        const char* message;
    } cases[] = {
        {"NO", "OK", Code::ConnNo, ""},
        {"NO", "ok", Code::ConnProtocol, "Expected ok received NO"},
        {"OK", "ok", Code::ConnProtocol, "Expected ok received OK"},
        {"ok", "ok", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " for " + c.expected);
        SimLink link;
        ASSERT_TRUE(link.ok());
        // Sets the simulator's answer to the echo line, so each case controls exactly what
        // readExpect receives after a normal handshake.
        link.sim.control({{"cmd", "fault"}, {"verb", "echo"}, {"reply", c.reply}});
        auto connection = link.connection();
        connection.handshake();
        connection.write(quarn::string::StrView("echo|C|A|T|1|~~"));
        const Error e = thrown([&] { connection.readExpect(quarn::string::StrView(c.expected)); });
        if (c.code == Code{}) EXPECT_THAT(e, IsOk());
        else EXPECT_THAT(e, HasError(c.code, c.message));
    }
}

} // namespace
