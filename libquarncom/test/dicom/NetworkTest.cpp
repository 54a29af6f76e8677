// The network helpers against the toolkit's own tools and associations: the
// refusals as echoscu sees them, Nagle's algorithm off on accepted and initiated
// associations, an acknowledgement that cannot be written, and the text forms
// of the toolkit's network records.

#include "libquarncom/dcmtk/netText.h"
#include "libquarncom/dicom/network.h"
#include "libquarncom/test/support/tools.h"
#include "libquarncom/test/support/trickle.h"
#include "quarnLib/json/toJson.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarn::test::IsOk;
using ::testing::HasSubstr;

/// A listening socket on 127.0.0.1 with a port of the system's choice. The test
/// accepts each connection itself and hands it to the toolkit, whose own
/// listener would bind every interface.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

    /// The next connection, or -1 after 10 s.
    int accept() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// The toolkit's acceptor network, fed with connections the test accepted.
class Acceptor {
public:
    Acceptor() {
        // With a connection handed in, the toolkit opens no listening socket of its own.
        dcmExternalSocketHandle.set(STDERR_FILENO);
        EXPECT_TRUE(ASC_initializeNetwork(NET_ACCEPTOR, 0, 10, &net_).good());
        dcmExternalSocketHandle.set(-1);
    }
    ~Acceptor() { EXPECT_THAT(edge::dicom::shutdown(net_), IsOk()); }

    /// Receives the association request on `connection`; null on failure.
    T_ASC_Association* receive(int connection) {
        if (connection < 0) return nullptr;
        dcmExternalSocketHandle.set(connection);
        T_ASC_Association* association = nullptr;
        const OFCondition c = ASC_receiveAssociation(net_, &association, ASC_DEFAULTMAXPDU, nullptr, nullptr, OFFalse,
                                                     DUL_NOBLOCK, 10);
        dcmExternalSocketHandle.set(-1);
        if (c.bad()) {
            ADD_FAILURE() << c.text();
            if (association != nullptr) ASC_destroyAssociation(&association);
            return nullptr;
        }
        return association;
    }

private:
    T_ASC_Network* net_ = nullptr;
};

/// Whether Nagle's algorithm is off on the socket `fd`.
bool noDelay(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
    return value != 0;
}

/// This process's socket connected to 127.0.0.1:`port`, or -1.
int socketTo(int port) {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

TEST(NetworkTest, EchoscuSeesEachRefusal) {
    using edge::dicom::AssociationRefusal;
    struct Case {
        AssociationRefusal refusal;
        const char* seen;
    };
    for (const Case& c : {Case{AssociationRefusal::ApplicationContextNameNotSupported,
                               "Result: Rejected Permanent, Source: Service User\nF: Reason: App Context Name Not Supported"},
                          Case{AssociationRefusal::NoReasonGiven,
                               "Result: Rejected Permanent, Source: Service User\nF: Reason: No Reason"},
                          Case{AssociationRefusal::LocalLimitExceeded,
                               "Result: Rejected Transient, Source: Service Provider (Presentation Related)\n"
                               "F: Reason: Local Limit Exceeded"}}) {
        SCOPED_TRACE(quarn::toMessage(c.refusal));
        Listener listener;
        Acceptor acceptor;
        auto echo = std::async(std::launch::async, [&] {
            return quarncom::test::run("echoscu -d 127.0.0.1 " + std::to_string(listener.port()));
        });
        const int connection = listener.accept();
        T_ASC_Association* association = acceptor.receive(connection);
        ASSERT_NE(association, nullptr);
        // An accepted association: Nagle's algorithm off on the connection the toolkit took over.
        if (std::getenv("TCP_NODELAY") == nullptr) {
            EXPECT_FALSE(noDelay(connection));
        }
        EXPECT_THAT(edge::dicom::disableNagle(*association), IsOk());
        EXPECT_TRUE(noDelay(connection));

        EXPECT_THAT(edge::dicom::refuseAssociation(*association, c.refusal), IsOk());
        ASC_dropAssociation(association);
        ASC_destroyAssociation(&association);
        const auto seen = echo.get();
        EXPECT_NE(seen.status, 0);
        EXPECT_THAT(seen.out, HasSubstr(std::string("F: Association Rejected:\nF: ") + c.seen + "\n"));
    }
}

TEST(NetworkTest, InitiatedAssociationGetsNagleOff) {
    Listener listener;
    Acceptor acceptor;
    // The accepting side acknowledges Verification.
    auto accepted = std::async(std::launch::async, [&] {
        T_ASC_Association* association = acceptor.receive(listener.accept());
        if (association == nullptr) return false;
        const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
        const char* classes[] = {UID_VerificationSOPClass};
        bool ok = ASC_acceptContextsWithPreferredTransferSyntaxes(association->params, classes, 1, syntaxes, 1).good() &&
                  ASC_acknowledgeAssociation(association).good();
        T_ASC_Association* released = association;
        // Wait for the release request, then answer it.
        T_ASC_PresentationContextID id = 0;
        T_DIMSE_Message message{};
        if (ok && DIMSE_receiveCommand(association, DIMSE_BLOCKING, 0, &id, &message, nullptr) == DUL_PEERREQUESTEDRELEASE)
            ok = ASC_acknowledgeRelease(association).good();
        ASC_dropSCPAssociation(released);
        ASC_destroyAssociation(&released);
        return ok;
    });

    T_ASC_Network* net = nullptr;
    ASSERT_TRUE(ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &net).good());
    T_ASC_Parameters* params = nullptr;
    ASSERT_TRUE(ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU).good());
    ASC_setAPTitles(params, "TESTSCU", "TESTSCP", nullptr);
    const std::string peer = "127.0.0.1:" + std::to_string(listener.port());
    ASSERT_TRUE(ASC_setPresentationAddresses(params, "localhost", peer.c_str()).good());
    const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
    ASSERT_TRUE(ASC_addPresentationContext(params, 1, UID_VerificationSOPClass, syntaxes, 1).good());
    T_ASC_Association* association = nullptr;
    const OFCondition requested = ASC_requestAssociation(net, params, &association);
    ASSERT_TRUE(requested.good()) << requested.text();

    const int fd = socketTo(listener.port());
    ASSERT_GE(fd, 0);
    if (std::getenv("TCP_NODELAY") == nullptr) {
        EXPECT_FALSE(noDelay(fd));
    }
    EXPECT_THAT(edge::dicom::disableNagle(*association), IsOk());
    EXPECT_TRUE(noDelay(fd));

    EXPECT_TRUE(ASC_releaseAssociation(association).good());
    EXPECT_TRUE(accepted.get());
    ASC_destroyAssociation(&association);
    EXPECT_THAT(edge::dicom::shutdown(net), IsOk());
}

/// An integer socket option of `fd`.
int optionOf(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
    return value;
}

TEST(NetworkTest, KeepAliveRunsWithTheGivenTimesOrIsOff) {
    Listener listener;
    auto handedOver = edge::dicom::openHandOverNetwork(std::chrono::seconds(10));
    ASSERT_TRUE(handedOver.hasValue());
    T_ASC_Network* net = *handedOver;
    auto echo = std::async(std::launch::async, [&] {
        return quarncom::test::run("echoscu 127.0.0.1 " + std::to_string(listener.port()));
    });
    const int connection = listener.accept();
    ASSERT_GE(connection, 0);
    T_ASC_Association* association = nullptr;
    ASSERT_THAT(edge::dicom::receiveAssociation(*net, quarn::io::Fd(connection), ASC_DEFAULTMAXPDU,
                                                std::chrono::seconds(10), association),
                IsOk());
    ASSERT_NE(association, nullptr);

    EXPECT_THAT(edge::dicom::enableKeepAlive(*association, {std::chrono::seconds(45), std::chrono::seconds(7), 3}),
                IsOk());
    EXPECT_EQ(optionOf(connection, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(optionOf(connection, IPPROTO_TCP, TCP_KEEPIDLE), 45);
    EXPECT_EQ(optionOf(connection, IPPROTO_TCP, TCP_KEEPINTVL), 7);
    EXPECT_EQ(optionOf(connection, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_THAT(edge::dicom::enableKeepAlive(*association, {std::chrono::seconds(45), std::chrono::seconds(0), 3}),
                quarn::test::HasError(quarn::error::Code::InvalidParam));
    EXPECT_THAT(edge::dicom::enableKeepAlive(*association, {std::chrono::seconds(0), std::chrono::seconds(7), 3}),
                IsOk());
    EXPECT_EQ(optionOf(connection, SOL_SOCKET, SO_KEEPALIVE), 0);

    EXPECT_THAT(edge::dicom::refuseAssociation(*association, edge::dicom::AssociationRefusal::NoReasonGiven), IsOk());
    ASC_dropAssociation(association);
    ASC_destroyAssociation(&association);
    EXPECT_NE(echo.get().status, 0);
    EXPECT_THAT(edge::dicom::shutdown(net), IsOk());
}

TEST(NetworkTest, AHandedOverRequestIsReadWithinItsTimeout) {
    Listener listener;
    auto handedOver = edge::dicom::openHandOverNetwork(std::chrono::seconds(1));
    ASSERT_TRUE(handedOver.hasValue());
    T_ASC_Network* net = *handedOver;
    // A peer that sends the header of a 1000-byte A-ASSOCIATE-RQ and then nothing.
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(peer, "\x01\x00\x00\x00\x03\xE8", 6, MSG_NOSIGNAL), 6);
    const int connection = listener.accept();
    ASSERT_GE(connection, 0);
    const auto before = std::chrono::steady_clock::now();
    T_ASC_Association* association = nullptr;
    EXPECT_THAT(edge::dicom::receiveAssociation(*net, quarn::io::Fd(connection), ASC_DEFAULTMAXPDU,
                                                std::chrono::seconds(1), association),
                quarn::test::HasError(quarn::error::Code::NetTimeout));
    // The toolkit's usual receive time-out is a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    if (association != nullptr) {
        ASC_dropAssociation(association);
        ASC_destroyAssociation(&association);
    }
    ::close(peer);
    EXPECT_THAT(edge::dicom::shutdown(net), IsOk());
}

/// A peer on an association the test accepts itself, through the hand-over, with
/// `maxPDU` announced and PDUs timed with `limit`: the accepting side reads
/// commands, as the listener does, until a read fails. The peer's side (a
/// toolkit requestor, Verification on context 1) then writes PDUs byte by byte.
class TimedAssociation {
public:
    TimedAssociation(T_ASC_Network& acceptorNet, std::uint32_t maxPDU, std::chrono::milliseconds limit) {
        accepting_ = std::async(std::launch::async, [this, &acceptorNet, maxPDU, limit] {
            T_ASC_Association* association = nullptr;
            if (edge::dicom::receiveAssociation(acceptorNet, quarn::io::Fd(listener_.accept()), maxPDU,
                                                std::chrono::seconds(10), association)) {
                if (association != nullptr) ASC_destroyAssociation(&association);
                return;
            }
            const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
            const char* classes[] = {UID_VerificationSOPClass};
            if (ASC_acceptContextsWithPreferredTransferSyntaxes(association->params, classes, 1, syntaxes, 1).good() &&
                ASC_acknowledgeAssociation(association).good() &&
                !edge::dicom::limitPduTime(*association, limit)) {
                OFCondition got = EC_Normal;
                while (got.good() || got == DIMSE_NODATAAVAILABLE) {
                    T_ASC_PresentationContextID id = 0;
                    T_DIMSE_Message message{};
                    got = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, 1, &id, &message, nullptr);
                }
            }
            ASC_dropSCPAssociation(association);
            ASC_destroyAssociation(&association);
        });
        if (ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &net_).bad()) return;
        T_ASC_Parameters* params = nullptr;
        ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
        ASC_setAPTitles(params, "TESTSCU", "TESTSCP", nullptr);
        ASC_setPresentationAddresses(params, "localhost", ("127.0.0.1:" + std::to_string(listener_.port())).c_str());
        const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
        ASC_addPresentationContext(params, 1, UID_VerificationSOPClass, syntaxes, 1);
        if (ASC_requestAssociation(net_, params, &association_).bad()) return;
        announced_ = static_cast<std::uint32_t>(association_->params->theirMaxPDUReceiveSize);
        fd_ = socketTo(listener_.port());
    }
    ~TimedAssociation() {
        if (association_ != nullptr) {
            ASC_abortAssociation(association_);
            ASC_destroyAssociation(&association_);
        }
        if (accepting_.valid()) accepting_.wait();
        if (net_ != nullptr) ASC_dropNetwork(&net_);
    }
    bool accepted() const { return fd_ >= 0; }
    /// The maximum PDU length the accepting side announced.
    std::uint32_t announced() const { return announced_; }

    bool send(std::string_view bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Writes one byte of `trickle` every `gap` until the accepting side ends the
    /// association (an A-ABORT or the connection closed): when it did, none when
    /// not by `until`.
    std::optional<std::chrono::steady_clock::time_point> trickleUntilEnded(std::string_view trickle,
                                                                           std::chrono::milliseconds gap,
                                                                           std::chrono::steady_clock::time_point until) {
        return quarncom::test::trickleUntilEnded(fd_, until, trickle, gap);
    }

private:
    Listener listener_;
    std::future<void> accepting_;
    T_ASC_Network* net_ = nullptr;
    T_ASC_Association* association_ = nullptr;
    std::uint32_t announced_ = 0;
    int fd_ = -1;
};

/// A P-DATA-TF whose header declares `length` (after the header), opening with
/// the header of a command fragment PDV of `fragment` bytes on context 1, and
/// then `fragment` bytes of it.
std::string commandFragmentPdu(std::uint32_t length, std::uint32_t fragment) {
    const auto bigEndian = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF),
                           static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
    };
    return std::string("\x04\x00", 2) + bigEndian(length) + bigEndian(fragment + 2) + std::string("\x01\x01", 2) +
           std::string(fragment, '\0');
}

// A PDU trickled a byte a second is cut for its rate: not whole the limit plus
// its length at 1 KiB/s after its first byte. The length counted is at most
// the maximum PDU length announced, whatever the header declares: a P-DATA-TF
// declaring 4 GiB is cut as one of that maximum would be, not 48 days later,
// while one within the maximum is given its whole length.
TEST(NetworkTest, ATrickledPduIsCutNoLaterThanTheAnnouncedMaximumAllows) {
    constexpr auto kLimit = 3s;
    constexpr auto kLate = 4s; // how late a cut may come on a loaded machine
    auto handedOver = edge::dicom::openHandOverNetwork(std::chrono::seconds(10));
    ASSERT_TRUE(handedOver.hasValue());
    T_ASC_Network* net = *handedOver;
    struct Case {
        std::string what;
        std::uint32_t maxPDU;
        std::string pdu;
        std::uint64_t counted; // its bytes as the rate counts them
    };
    const std::vector<Case> cases = {
        {"a P-DATA-TF declaring 0xFFFFFFF0 bytes, 4096 announced", 4096, commandFragmentPdu(0xFFFFFFF0, 200),
         4096 + 6},
        {"a P-DATA-TF of 10 KB, 16384 announced", 16384, commandFragmentPdu(10000 - 6, 10000 - 12), 10000},
    };
    struct Outcome {
        std::uint32_t announced = 0;
        std::chrono::steady_clock::time_point first;
        std::optional<std::chrono::steady_clock::time_point> ended;
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::thread> peers;
    for (std::size_t i = 0; i < cases.size(); ++i)
        peers.emplace_back([&, i] {
            TimedAssociation peer(*net, cases[i].maxPDU, kLimit);
            if (!peer.accepted()) return;
            outcomes[i].announced = peer.announced();
            outcomes[i].first = std::chrono::steady_clock::now();
            if (!peer.send(std::string_view(cases[i].pdu).substr(0, 6))) return;
            outcomes[i].ended = peer.trickleUntilEnded(std::string_view(cases[i].pdu).substr(6), 1000ms,
                                                       outcomes[i].first + 20s);
        });
    for (std::thread& t : peers) t.join();
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const Outcome& out = outcomes[i];
        EXPECT_EQ(out.announced, cases[i].maxPDU);
        ASSERT_TRUE(out.ended) << "still open 20 s after its first byte";
        const auto bound = kLimit + std::chrono::milliseconds(cases[i].counted * 1000 / 1024);
        const auto after = *out.ended - out.first;
        EXPECT_GE(after, bound) << "cut " << ms(after) << " ms after its first byte";
        EXPECT_LT(after, bound + kLate) << "cut " << ms(after) << " ms after its first byte";
    }
    EXPECT_THAT(edge::dicom::shutdown(net), IsOk());
}

// An acknowledgement the connection cannot write (its peer reset it first) is
// reported written, so that the toolkit frees its buffer as after any answer
// sent, whether or not a version of it frees that buffer on a failed write as
// well: the connection itself frees nothing of it. The failure comes back at
// the next read or write. The toolkit writes one of more than 4 KB from a
// buffer it allocates, a smaller one from its stack, and its own request (as
// an initiator) fails as it is.
TEST(NetworkTest, AnAcknowledgementThatCannotBeWrittenIsReportedWrittenAndFailsWhatFollows) {
    const auto pdu = [](unsigned char type, std::size_t size) {
        auto* bytes = static_cast<unsigned char*>(std::calloc(size, 1));
        bytes[0] = type;
        const std::uint32_t length = static_cast<std::uint32_t>(size - 6);
        for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
        return bytes;
    };
    const struct {
        const char* what;
        unsigned char type;
        std::size_t size;
        bool reportedWritten;
    } cases[] = {
        {"an acknowledgement of 128 contexts", 0x02, 9000, true},
        {"an acknowledgement of one context", 0x02, 200, true},
        {"a request", 0x01, 9000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A descriptor that takes no write.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::unique_ptr<DcmTransportConnection> connection(edge::dicom::newScreenedConnection(fd, 16384));
        unsigned char* bytes = pdu(c.type, c.size);
        const ssize_t written = connection->write(bytes, c.size);
        const int error = errno;
        // As a toolkit that frees its buffer whatever the write did.
        std::free(bytes);
        if (!c.reportedWritten) {
            EXPECT_EQ(written, -1);
            EXPECT_EQ(error, EBADF);
            continue;
        }
        EXPECT_EQ(written, static_cast<ssize_t>(c.size));
        EXPECT_TRUE(connection->networkDataAvailable(0));
        unsigned char in[16];
        errno = 0;
        EXPECT_EQ(connection->read(in, sizeof in), -1);
        EXPECT_EQ(errno, EBADF);
        unsigned char release[10] = {0x05, 0, 0, 0, 0, 4};
        errno = 0;
        EXPECT_EQ(connection->write(release, sizeof release), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST(NetworkTest, ShutdownWithoutNetworkIsNoError) {
    EXPECT_THAT(edge::dicom::shutdown(nullptr), IsOk());
}

TEST(NetworkTextTest, AssociationIsItsAddressInEveryForm) {
    T_ASC_Association association{};
    const std::string address = std::to_string(reinterpret_cast<std::uintptr_t>(&association));
    EXPECT_EQ(quarn::toStringChecked(association).value(), address);
    EXPECT_EQ(quarn::toMessage("association", association), "association " + address);
    EXPECT_EQ(quarn::json::convertToJson(association).value(), nlohmann::json(address));
    EXPECT_EQ(fmt::format("{}", association), address);
}

TEST(NetworkTextTest, StoreProgressPerState) {
    T_DIMSE_StoreProgress progress{};
    progress.state = DIMSE_StoreBegin;
    progress.progressBytes = 77;
    EXPECT_EQ(quarn::toMessage(progress), "starting");
    progress.state = DIMSE_StoreProgressing;
    progress.progressBytes = 4096;
    EXPECT_EQ(quarn::toMessage(progress), "in progress (4096 bytes received so far)");
    progress.state = DIMSE_StoreEnd;
    progress.progressBytes = 1048576;
    EXPECT_EQ(quarn::toMessage(progress), "ending (1048576 bytes)");
}

TEST(NetworkTextTest, ValuesOutsideTheEnumerationsAreFatal) {
    T_DIMSE_StoreProgress progress{};
    progress.state = static_cast<T_DIMSE_StoreProgressState>(7);
    EXPECT_DEATH((void)quarn::toMessage(progress), "Invalid value for T_DIMSE_StoreProgressState 7");
    T_ASC_Association association{};
    EXPECT_DEATH((void)edge::dicom::refuseAssociation(association, static_cast<edge::dicom::AssociationRefusal>(3)),
                 "invalid association refusal value 3");
}

} // namespace
