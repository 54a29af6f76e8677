// The service base class: console runs, status reports, fatal early returns.

#include "quarnLib/init.h"
#include "quarnLib/log/write.h"
#include "quarnLib/plat/service/QuarnLibService.h"
#include "quarnLib/plat/service/notify.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using quarn::string::Str;

// A service whose body returns a preset value at once and counts its runs, so that a test can tell
// whether the body ran and what became of its result.
class FixedService : public quarn::plat::QuarnLibService {
public:
    FixedService(std::vector<const char*> args, int result)
        : QuarnLibService(static_cast<int>(args.size()), args.data(), "svc-test"), result_(result) {}
    int serviceRun() override {
        ++runs;
        return result_;
    }
    int runs = 0;

private:
    int result_;
};

// An abstract datagram socket that NOTIFY_SOCKET names while the fixture lives.
class NotifySocket {
public:
    NotifySocket() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        name_ = "ferrow-notify-test-" + std::to_string(::getpid());
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The name starts at the second byte. The zero left in the first marks an abstract
        // address, which has no file to clean up and is written with a leading "@" in
        // NOTIFY_SOCKET.
        std::memcpy(a.sun_path + 1, name_.data(), name_.size());
        // Every byte within the length belongs to an abstract name. Passing sizeof a would add the
        // trailing zeros to it, and a sender using the plain name would not reach this socket.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0) ADD_FAILURE() << "bind failed";
        // Copied into a string, because the setenv below may invalidate the pointer from getenv.
        if (const char* old = std::getenv("NOTIFY_SOCKET")) previous_ = old;
        ::setenv("NOTIFY_SOCKET", ("@" + name_).c_str(), 1);
    }
    ~NotifySocket() {
        if (previous_) ::setenv("NOTIFY_SOCKET", previous_->c_str(), 1);
        else ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
    }
    /// The datagrams that have arrived, in order.
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        char buffer[512];
        // Each recv takes one datagram. MSG_DONTWAIT makes it return -1 once the queue is empty,
        // which ends the loop instead of blocking.
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) out.emplace_back(buffer, n);
        return out;
    }

private:
    int fd_;
    std::string name_;
    std::optional<std::string> previous_;
};

TEST(ServiceBaseTest, ConsoleRunReturnsTheBodysValueWithoutReports) {
    // Created before the service, so that a report sent at any point of the run would be caught.
    const NotifySocket socket;
    FixedService service({"svc-test"}, 3);
    EXPECT_EQ(service.run(), 3);
    EXPECT_EQ(service.runs, 1);
    EXPECT_EQ(quarn::plat::QuarnLibService::current(), &service);
    EXPECT_TRUE(socket.received().empty());
    EXPECT_EQ(service.serviceName(), u"svc-test");
}

TEST(ServiceBaseTest, StatusReportsReachTheNotificationSocket) {
    const NotifySocket socket;
    FixedService service({"svc-test"}, 0);
    service.setStatus(quarn::plat::ServiceState::StartPending, 0);
    service.setStatus(quarn::plat::ServiceState::Running, 0);
    service.setStatus(quarn::plat::ServiceState::StopPending, 0);
    service.setStatus(quarn::plat::ServiceState::Stopped, 0);
    service.setStatus(quarn::plat::ServiceState::Stopped, 5);
    // Five calls leave three datagrams: StartPending and Stopped with code 0 send nothing, while
    // Stopped with 5 sends the code.
    EXPECT_EQ(socket.received(), (std::vector<std::string>{"READY=1", "STOPPING=1", "ERRNO=5"}));
}

TEST(ServiceBaseTest, NotificationAddresses) {
    const char* previous = std::getenv("NOTIFY_SOCKET");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    // An unset or empty variable means that there is nobody to notify, which counts as success.
    // Address forms other than an absolute path or "@" name give EAFNOSUPPORT, and a well-formed
    // path that does not exist gives ENOENT.
    const struct {
        const char* address; // null: unset
        int errnoValue;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"vsock:2:1234", EAFNOSUPPORT},
        {"relative/path", EAFNOSUPPORT},
        {"/nonexistent-ferrow-dir/notify", ENOENT},
    };
    for (const auto& c : cases) {
        if (c.address) ::setenv("NOTIFY_SOCKET", c.address, 1);
        else ::unsetenv("NOTIFY_SOCKET");
        const quarn::Error e = quarn::plat::notifyServiceManager("READY=1");
        EXPECT_EQ(e.code().value(), c.errnoValue) << (c.address ? c.address : "(unset)");
    }
    // One character longer than sun_path: with its 108 bytes on Linux, the path has 109.
    const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    ::setenv("NOTIFY_SOCKET", tooLong.c_str(), 1);
    EXPECT_EQ(quarn::plat::notifyServiceManager("READY=1").code().value(), ENAMETOOLONG);
    if (saved) ::setenv("NOTIFY_SOCKET", saved->c_str(), 1);
    else ::unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceBaseTest, ExitExceptionGivesTheLibraryCode) {
    FixedService service({"svc-test"}, 0);
    EXPECT_EQ(service.exitException(quarn::makeError(quarn::error::Code::ElevationRequired, "")), 70);
    // An exit status keeps only eight bits, so 300 would reach the parent as 44. The expected
    // result is 1.
    EXPECT_EQ(service.exitException(quarn::Error(std::error_code(300, std::system_category()), "x")), 1);
}

// Log records on standard error: with "--daemon" the application has no console
// output and its reports go to the system log.
class StderrSink : public quarn::log::Sink {
public:
    void write(std::optional<quarn::log::Level>, quarn::string::StrView message, std::optional<quarn::log::Topic>,
               const quarn::log::Fields&, const std::source_location&, const quarn::log::TimeStamp&) override {
        // The view need not end in a null character, so its length is passed as the precision.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    }
};

// Call this inside the death-test child: EXPECT_DEATH matches its pattern against the child's
// standard error, and this sink is what brings the log text there.
void initWithStderrLog() {
    (void)quarn::init();
    quarn::log::registerSink(std::make_shared<StderrSink>());
}

// A daemon body that returns while nobody asked it to stop is a broken service.
TEST(ServiceBaseDeathTest, DaemonBodyReturningEarlyIsFatal) {
    // The whole block runs in the child process, so the service and the sink do not outlive it in
    // the parent. The 7 in the expected text is the value the body returned.
    EXPECT_DEATH(
        {
            FixedService service({"svc-test", "--daemon"}, 7);
            initWithStderrLog();
            service.run();
        },
        "Service failed to execute 7");
}

TEST(ServiceBaseDeathTest, DaemonBodyThrowingIsFatal) {
    // Reuses the constructor of FixedService, but its result of 0 is never returned because the
    // body throws first. The exception's what() text must end up in the fatal message.
    struct Throwing : FixedService {
        using FixedService::FixedService;
        int serviceRun() override { throw std::runtime_error("disk gone"); }
    };
    EXPECT_DEATH(
        {
            Throwing service({"svc-test", "--daemon"}, 0);
            initWithStderrLog();
            service.run();
        },
        "Service triggered an unexpected exception disk gone");
}

} // namespace
